/*
 * Builds the compiled defaults for the flatbed, adapter, feeder and SPF sources, copies them to
 * the current set, and moves settings between these sets and registry keys. Init reads the current
 * set from four subkeys of m_Root, or writes the defaults when the Flatbed key was newly created;
 * WriteDefaults and WriteCurrent both go through Save. The load and save helpers handle one named
 * value each and answer 1 or 0. A failed load leaves its item untouched, so the constructor's
 * defaults fill the gaps. The static string functions at the end work on a root the caller passes
 * and touch neither set.
 */
#include "BmpRegistry.h"

#include <cstring>

namespace picturefeed {

namespace {

constexpr LONG kKeyAllAccess = 0xF003F;
constexpr LONG kKeyRead = 0x20019;
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegCreatedNewKey = 1;

// The buffer starts zeroed, so a call that writes nothing gives an empty string and the default
// paths then begin at their backslash. Forcing the last byte to zero ends a result that fills all
// 260 bytes.
std::string SystemDirectory() {
  char buffer[260] = {};
  GetSystemDirectory(buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}

DW_KEY Dw(const char* name, int32_t value, uint32_t minimum, uint32_t maximum) {
  return DW_KEY{name, value, minimum, maximum};
}

}  // namespace

// Setting the handle back to Invalid makes a second Close, such as the destructor's after an
// explicit one, do nothing.
void CHKEY::Close() {
  if (m_hKey != nullptr && m_hKey != Invalid()) RegCloseKey(m_hKey);
  m_hKey = Invalid();
}

CHKEY::~CHKEY() { Close(); }

BmpRegistry::BmpRegistry() {
  const std::string sys = SystemDirectory();
  // The default names begin with a backslash and the letter t.
  m_DefFlatbed.fileSource = {"FileSource", sys + "\\tbmpsrc.bmp"};

  m_DefXPA.fileSource = {"FileSource", sys + "\\tbmptma.bmp"};
  m_DefXPA.hasXPA = Dw("Has XPA", 0, 0, 1);
  m_DefXPA.rotation = Dw("Rotation", 0, 0, 360);
  // The range 2 to 3 matches the two media numbers CScanner::GetMediaCapabilities accepts.
  m_DefXPA.defaultMediaType = Dw("defaultMediaType", 3, 2, 3);
  m_DefXPA.mirror = Dw("Mirror", 0, 0, 1);

  m_DefADF.fileSource = {"FileSource", sys + "\\tbmpadf.bmp"};
  m_DefADF.hasADF = Dw("Has ADF", 0, 0, 1);
  m_DefADF.singlePageDuplicate = Dw("singlePageDuplicate", 0, 0, 0xFFFFFFFFu);
  m_DefADF.maxPageHeight = Dw("maxPageHeight", 3300, 0, 300000);
  m_DefADF.adfType = Dw("adfType", 0, 0, 1);
  m_DefADF.adfOptions = Dw("adfOptions", 0, 0, 0xFFFFFFFFu);
  m_DefADF.adfDetectEOP = Dw("adfDetectEOP", 0, 0, 1);
  m_DefADF.adfDetectFeedLOP = Dw("adfDetectFeedLOP", 0, 0, 1);
  m_DefADF.adfHasHWduplexToggle = Dw("adfHasHWduplexToggle", 0, 0, 1);
  m_DefADF.adfDuplexOptions = Dw("adfDuplexOptions", 0, 0, 3);
  m_DefADF.adfReversePageOrder = Dw("adfReversePageOrder", 0, 0, 1);
  m_DefADF.adfDuplexHWOrient = Dw("adfDuplexHWOrient", 0, 0, 2);

  m_DefSPF.fileSource = {"FileSource", sys + "\\tbmpspf.spf"};
  m_DefSPF.hasSPF = Dw("Has SPF", 0, 0, 1);

  // The copies carry the value names too, which the load helpers need to look each item up.
  m_Flatbed = m_DefFlatbed;
  m_XPA = m_DefXPA;
  m_ADF = m_DefADF;
  m_SPF = m_DefSPF;
}

int BmpRegistry::Init() {
  CHKEY flatbed;
  // Starts at 0 so that a create call that fails without setting it is not taken for a new key.
  DWORD disposition = 0;
  RegCreateKeyEx(m_Root.get(), "Flatbed", 0, nullptr, 0, kKeyAllAccess, nullptr, flatbed.put(), &disposition);
  if (disposition == kRegCreatedNewKey) {
    WriteDefaults();
    return 1;
  }
  CHKEY xpa, adf, spf;
  RegOpenKeyEx(m_Root.get(), "XPA", 0, kKeyAllAccess, xpa.put());
  RegOpenKeyEx(m_Root.get(), "ADF", 0, kKeyAllAccess, adf.put());
  RegOpenKeyEx(m_Root.get(), "SPF", 0, kKeyAllAccess, spf.put());

  RegLoadStr(flatbed.get(), m_Flatbed.fileSource);

  RegLoadStr(xpa.get(), m_XPA.fileSource);
  for (DW_KEY* k : {&m_XPA.hasXPA, &m_XPA.rotation, &m_XPA.defaultMediaType, &m_XPA.mirror}) RegLoadDW(xpa.get(), *k);

  RegLoadStr(adf.get(), m_ADF.fileSource);
  for (DW_KEY* k : {&m_ADF.hasADF, &m_ADF.singlePageDuplicate, &m_ADF.maxPageHeight, &m_ADF.adfType,
                    &m_ADF.adfOptions, &m_ADF.adfDetectEOP, &m_ADF.adfDetectFeedLOP, &m_ADF.adfHasHWduplexToggle,
                    &m_ADF.adfDuplexOptions, &m_ADF.adfReversePageOrder, &m_ADF.adfDuplexHWOrient})
    RegLoadDW(adf.get(), *k);

  RegLoadStr(spf.get(), m_SPF.fileSource);
  RegLoadDW(spf.get(), m_SPF.hasSPF);
  return 1;
}

int BmpRegistry::Save(const FLATBED_SETTINGS& fb, const XPA_SETTINGS& x, const ADF_SETTINGS& a,
                      const SPF_SETTINGS& s) {
  CHKEY kf, kx, ka, ks;
  RegCreateKeyEx(m_Root.get(), "Flatbed", 0, nullptr, 0, kKeyAllAccess, nullptr, kf.put(), nullptr);
  RegCreateKeyEx(m_Root.get(), "XPA", 0, nullptr, 0, kKeyAllAccess, nullptr, kx.put(), nullptr);
  RegCreateKeyEx(m_Root.get(), "ADF", 0, nullptr, 0, kKeyAllAccess, nullptr, ka.put(), nullptr);
  RegCreateKeyEx(m_Root.get(), "SPF", 0, nullptr, 0, kKeyAllAccess, nullptr, ks.put(), nullptr);

  RegSaveStr(kf.get(), fb.fileSource);

  RegSaveStr(kx.get(), x.fileSource);
  // A field added to a settings struct needs a place in this list and in the matching one in Init,
  // or it is not stored or not read back.
  for (const DW_KEY* k : {&x.hasXPA, &x.rotation, &x.defaultMediaType, &x.mirror}) RegSaveDW(kx.get(), *k);

  RegSaveStr(ka.get(), a.fileSource);
  for (const DW_KEY* k : {&a.hasADF, &a.singlePageDuplicate, &a.maxPageHeight, &a.adfType, &a.adfOptions,
                          &a.adfDetectEOP, &a.adfDetectFeedLOP, &a.adfHasHWduplexToggle, &a.adfDuplexOptions,
                          &a.adfReversePageOrder, &a.adfDuplexHWOrient})
    RegSaveDW(ka.get(), *k);

  RegSaveStr(ks.get(), s.fileSource);
  RegSaveDW(ks.get(), s.hasSPF);
  return 1;
}

int BmpRegistry::WriteDefaults() { return Save(m_DefFlatbed, m_DefXPA, m_DefADF, m_DefSPF); }
int BmpRegistry::WriteCurrent() { return Save(m_Flatbed, m_XPA, m_ADF, m_SPF); }

int BmpRegistry::RegLoadStr(HKEY key, STR_KEY& item) {
  char buffer[260] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueEx(key, item.name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != 0) return 0;
  buffer[sizeof buffer - 1] = 0;
  item.value = buffer;
  return 1;
}

int BmpRegistry::RegLoadDW(HKEY key, DW_KEY& item) {
  // The query fills a local, so a failure leaves the item at its default or last loaded value.
  int32_t value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueEx(key, item.name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) return 0;
  item.value = value;
  return 1;
}

int BmpRegistry::RegSaveStr(HKEY key, const STR_KEY& item) {
  // The length counts the terminating zero: "abc" is stored as 4 bytes.
  const DWORD length = static_cast<DWORD>(item.value.size() + 1);
  return RegSetValueEx(key, item.name.c_str(), 0, kRegSz, reinterpret_cast<const BYTE*>(item.value.c_str()),
                       length) == 0
             ? 1
             : 0;
}

int BmpRegistry::RegSaveDW(HKEY key, const DW_KEY& item) {
  const int32_t value = item.value;
  return RegSetValueEx(key, item.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == 0
             ? 1
             : 0;
}

int BmpRegistry::GetRegStrVal(HKEY root, const char* subKey, const char* valueName, char* buffer, DWORD size) {
  CHKEY key;
  if (RegOpenKeyEx(root, subKey, 0, kKeyRead, key.put()) != 0) return 0;
  DWORD type = 0;
  // The query may overwrite the size it is given, so it works on a copy; the caller learns success
  // or failure but not the stored length.
  DWORD inout = size;
  return RegQueryValueEx(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &inout) == 0 ? 1 : 0;
}

// Opens the key and creates it only when that fails. The length is passed on as given, so the
// caller counts the terminating zero itself, as RegSaveStr does.
int BmpRegistry::SetRegStrVal(HKEY root, const char* subKey, const char* valueName, const char* buffer,
                              DWORD length) {
  CHKEY key;
  if (RegOpenKeyEx(root, subKey, 0, kKeyAllAccess, key.put()) != 0)
    RegCreateKeyEx(root, subKey, 0, nullptr, 0, kKeyAllAccess, nullptr, key.put(), nullptr);
  return RegSetValueEx(key.get(), valueName, 0, kRegSz, reinterpret_cast<const BYTE*>(buffer), length) == 0 ? 1 : 0;
}

int BmpRegistry::DelRegStrVal(HKEY root, const char* subKey, const char* valueName) {
  CHKEY key;
  if (RegOpenKeyEx(root, subKey, 0, kKeyAllAccess, key.put()) != 0) return 0;
  return RegDeleteValue(key.get(), valueName) == 0 ? 1 : 0;
}

}  // namespace picturefeed
