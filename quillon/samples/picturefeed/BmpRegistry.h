// The settings store of the file-backed device: the four image/SPF file paths
// and the adapter and feeder options the capability answers report.
//
// The scanner object builds one store with its compiled defaults and never
// loads or saves it. Init/WriteDefaults/WriteCurrent go through the
// Windows-style registry calls of the common library, which on this platform
// read flat values from one preference domain and cannot write.
#pragma once

#include <string>

#include "MacFunctions.h"
#include "WinTypes.h"

namespace picturefeed {

struct STR_KEY {
  std::string name;
  std::string value;
};

struct DW_KEY {
  std::string name;
  int32_t value = 0;
  // The documented range; nothing enforces it.
  uint32_t minimum = 0;
  uint32_t maximum = 0;
};

struct FLATBED_SETTINGS {
  STR_KEY fileSource;
};

struct XPA_SETTINGS {
  STR_KEY fileSource;
  DW_KEY hasXPA;
  DW_KEY rotation;
  DW_KEY defaultMediaType;
  DW_KEY mirror;
};

struct ADF_SETTINGS {
  STR_KEY fileSource;
  DW_KEY hasADF;
  DW_KEY singlePageDuplicate;
  DW_KEY maxPageHeight;
  DW_KEY adfType;
  DW_KEY adfOptions;
  DW_KEY adfDetectEOP;
  DW_KEY adfDetectFeedLOP;
  DW_KEY adfHasHWduplexToggle;
  DW_KEY adfDuplexOptions;
  DW_KEY adfReversePageOrder;
  DW_KEY adfDuplexHWOrient;
};

struct SPF_SETTINGS {
  STR_KEY fileSource;
  DW_KEY hasSPF;
};

// Owner of one registry key handle; -1 is the invalid value.
class CHKEY {
 public:
  CHKEY() = default;
  explicit CHKEY(HKEY key) : m_hKey(key) {}
  virtual ~CHKEY();
  CHKEY(const CHKEY&) = delete;
  CHKEY& operator=(const CHKEY&) = delete;

  static HKEY Invalid() { return reinterpret_cast<HKEY>(static_cast<intptr_t>(-1)); }
  HKEY get() const { return m_hKey; }
  HKEY* put() { return &m_hKey; }
  void Close();

 private:
  HKEY m_hKey = Invalid();
};

class BmpRegistry {
 public:
  BmpRegistry();
  virtual ~BmpRegistry() = default;

  static int Bind() { return 1; }

  int Init();
  int WriteDefaults();
  int WriteCurrent();

  static int RegLoadStr(HKEY key, STR_KEY& item);
  static int RegLoadDW(HKEY key, DW_KEY& item);
  static int RegSaveStr(HKEY key, const STR_KEY& item);
  static int RegSaveDW(HKEY key, const DW_KEY& item);

  static int GetRegStrVal(HKEY root, const char* subKey, const char* valueName, char* buffer, DWORD size);
  static int SetRegStrVal(HKEY root, const char* subKey, const char* valueName, const char* buffer, DWORD length);
  static int DelRegStrVal(HKEY root, const char* subKey, const char* valueName);

  // The current set.
  FLATBED_SETTINGS m_Flatbed;
  XPA_SETTINGS m_XPA;
  ADF_SETTINGS m_ADF;
  SPF_SETTINGS m_SPF;

 private:
  int Save(const FLATBED_SETTINGS& fb, const XPA_SETTINGS& xpa, const ADF_SETTINGS& adf, const SPF_SETTINGS& spf);

  CHKEY m_Root;

 public:
  // The compiled defaults.
  FLATBED_SETTINGS m_DefFlatbed;
  XPA_SETTINGS m_DefXPA;
  ADF_SETTINGS m_DefADF;
  SPF_SETTINGS m_DefSPF;
};

}  // namespace picturefeed
