// NVRAM, NVRAM wrapper, front panel and string table.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "CScanner.h"

namespace quistmodule {

namespace {

// Carries the host's calls for device memory, panel values, panel strings and the string table to
// the driver held in the session's pKelvoDrv. A typical call checks its pointers, clears *err,
// fetches the session with State, validates its arguments and only then talks to the device; a
// driver failure goes through HandleVendorToolkitError. GetNVRAMWrapperCapabilities and
// GetControlPanelCapabilities also store what they report in the session. Later value, panel
// string and destination calls are checked against those stored copies, so changing a reported
// capability changes what is accepted.
constexpr WORD kCodePage = 1252;
// A device address, not a host offset: the string methods hand it straight to the driver without
// passing through RawNvramAddress.
constexpr DWORD kNvramText = 1049;
constexpr DWORD kNvramTextLength = 12;

// A narrow copy of at most max characters of a host text into out (max + 1
// bytes, zero-filled).
void NarrowBounded(const wchar_t* text, BYTE* out, size_t max) {
  // wcsnlen stops at max, so a long text is cut and not refused: "ABCDE" with max 3 passes a
  // length of 3. The extra zero byte in out keeps the result terminated.
  OLE2Acpy(out, text, WORD(wcsnlen(text, max)));
}

}  // namespace

// --- INVRAM ---------------------------------------------------------------

HRESULT CScanner::GetNVRAMCapabilities(DWORD id, NVRAM_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetNVRAMCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  // Cleared before the session test, so a host that ignores the failure reads a size of 0 and no
  // leftover data.
  std::memset(caps, 0, sizeof *caps);
  if (!State(err)) return hr = E_FAIL;
  caps->wNVRAMSize = kNvramSize;
  return hr;
}

// Common body of the four raw transfers. A non-null source means write and data is then unused;
// otherwise data receives a read. *done is either 0 or the full count, never a partial figure.
HRESULT CScanner::RawNvram(const char* tag, DWORD id, INT offset, DWORD count, BYTE* data, const BYTE* source,
                           DWORD* done, DWORD* err) {
  CHRESULT hr(tag, id, err, 0);
  // Each wrapper passes nullptr for the direction it doesn't use, so both being null means the
  // host gave no buffer.
  if ((!data && !source) || !done || !err) return hr = E_POINTER;
  *err = 0;
  *done = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The host's offset and count are outside input: a range outside the
  // window is refused here, before any traffic.
  const int64_t address = RawNvramAddress(offset, count);
  // The address is held in 64 bits so that a negative value can mean "refused" without taking away
  // any DWORD address. The cast to DWORD below is valid only after this test.
  if (address < 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  const BOOL ok = source ? st->pKelvoDrv->KD_WriteNVRAM(DWORD(address), source, count)
                         : st->pKelvoDrv->KD_ReadNVRAM(DWORD(address), data, count);
  if (!ok) return hr = HandleVendorToolkitError(id, err);
  *done = count;
  return hr;
}

HRESULT CScanner::WriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) {
  return RawNvram("zkvyOSTREL::WriteNVRAM", id, offset, count, nullptr, data, done, err);
}

HRESULT CScanner::ReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  return RawNvram("zkvyOSTREL::ReadNVRAM", id, offset, count, data, nullptr, done, err);
}

HRESULT CScanner::RAWWriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) {
  // Takes the same path as WriteNVRAM, range check included; only the log tag differs. A change in
  // RawNvram therefore reaches both interfaces.
  return RawNvram("zkvyOSTREL::RAWWriteNVRAM", id, offset, count, nullptr, data, done, err);
}

HRESULT CScanner::RAWReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  return RawNvram("zkvyOSTREL::RAWReadNVRAM", id, offset, count, data, nullptr, done, err);
}

// --- INVRAMWrapper ----------------------------------------------------------

HRESULT CScanner::GetNVRAMWrapperCapabilities(DWORD id, NVRAMWrapper_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetNVRAMWrapperCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  caps->wNVRAMSize = 0;
  caps->dwValueVariables = 0;
  caps->dwStringVariables = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  caps->wNVRAMSize = kNvramSize;
  caps->dwValueVariables = kNvramValueMask;
  caps->dwStringVariables = kNvramStringMask;
  // The value calls test these stored masks and not the constants, so a variable is accepted only
  // if its bit was recorded here in the session.
  st->wNVRAMWrapperSize = caps->wNVRAMSize;
  st->dwNVRAMValueMask = caps->dwValueVariables;
  st->dwNVRAMStringMask = caps->dwStringVariables;
  return hr;
}

HRESULT CScanner::GetNVRAMValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetNVRAMValue", id, err, 1);
  if (!value || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // Two conditions must hold: the id shares a bit with the session's mask, and FindNvramVar knows
  // it. The mask test alone would let through an id that mixes a supported bit with others, so the
  // lookup has the last word.
  const NvramVar* var = (variable & st->dwNVRAMValueMask) ? FindNvramVar(variable) : nullptr;
  if (!var) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Four bytes bound the transfer: an entry's dwLength must not exceed 4. Zero filling gives the
  // decoder defined bytes beyond a shorter variable.
  BYTE bytes[4] = {};
  if (!st->pKelvoDrv->KD_ReadNVRAM(var->dwAddress, bytes, var->dwLength)) return hr = HandleVendorToolkitError(id, err);
  *value = DecodeNvramValue(*var, bytes);
  m_pLog->LogPrintf(1, "NVRAMWrapper: Variable %d set to %d", int(variable), int(*value));
  return hr;
}

HRESULT CScanner::SetNVRAMValue(DWORD id, DWORD variable, DWORD value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetNVRAMValue", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const NvramVar* var = (variable & st->dwNVRAMValueMask) ? FindNvramVar(variable) : nullptr;
  if (!var) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  BYTE bytes[4];
  // The array starts uninitialised, so the encoder has to fill at least the dwLength bytes that
  // are sent next.
  EncodeNvramValue(*var, value, bytes);
  if (!st->pKelvoDrv->KD_WriteNVRAM(var->dwAddress, bytes, var->dwLength)) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf("NVRAMWrapper: Variable %d set to %d", int(variable), int(value));
  return hr;
}

HRESULT CScanner::GetNVRAMString(DWORD id, DWORD variable, wchar_t** text, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetNVRAMString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // A full field leaves no room for a terminator, which is why WideCopy is given the length as its
  // bound.
  char bytes[kNvramTextLength] = {};
  if (!st->pKelvoDrv->KD_ReadNVRAM(kNvramText, reinterpret_cast<BYTE*>(bytes), kNvramTextLength)) {
    return hr = HandleVendorToolkitError(id, err);
  }
  *text = WideCopy(bytes, kNvramTextLength);
  if (!*text) return hr = E_FAIL;
  return hr;
}

HRESULT CScanner::SetNVRAMString(DWORD id, DWORD variable, const wchar_t* text, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetNVRAMString", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  if (!text) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  // One byte longer than the field for the terminator, but only the field itself is written. "ABC"
  // goes out as 3 characters and 9 zero bytes, so the tail of a longer earlier text is wiped.
  BYTE bytes[kNvramTextLength + 1] = {};
  NarrowBounded(text, bytes, kNvramTextLength);
  if (!st->pKelvoDrv->KD_WriteNVRAM(kNvramText, bytes, kNvramTextLength)) return hr = HandleVendorToolkitError(id, err);
  return hr;
}

// --- IControlPanel, IControlPanel2 ------------------------------------------

HRESULT CScanner::GetControlPanelCapabilities(DWORD id, CONTROL_PANEL_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetControlPanelCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  // The fields left at zero count as answers too. With dwSupportedStrings and
  // dwDestinationListEntries at 0, the string and destination calls refuse every id and index once
  // this record is stored.
  std::memset(caps, 0, sizeof *caps);
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  caps->bHasControlPanel = 1;
  caps->dwSupportedValues = Q_CONTROL_PANEL_VALUE_COPY_TYPE | Q_CONTROL_PANEL_VALUE_COPY_COUNT;
  caps->dwSupportedCodePages[0] = kCodePage;
  // Stored last, when the record is complete; PanelValueAllowed and the string and destination
  // methods read this copy.
  st->PanelCaps = *caps;
  return hr;
}

namespace {

// The id must share a bit with the reported values and must also map to a driver variable;
// PanelVariableOf answers 0 when there is none. Both the getter and the setter rely on this before
// using the mapped number.
bool PanelValueAllowed(const KelvoSessionState* st, DWORD valueId) {
  return (valueId & st->PanelCaps.dwSupportedValues) != 0 && PanelVariableOf(valueId) != 0;
}

}  // namespace

HRESULT CScanner::GetControlPanelValue(DWORD id, DWORD valueId, DWORD* value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetControlPanelValue", id, err, 1);
  if (!value || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (!PanelValueAllowed(st, valueId)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  const int variable = PanelVariableOf(valueId);
  if (!st->pKelvoDrv->KD_GetControlPanelVariable(variable, value)) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf(1, "Control Panel: Variable %d set to %d", variable, int(*value));
  return hr;
}

HRESULT CScanner::SetControlPanelValue(DWORD id, DWORD valueId, DWORD value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetControlPanelValue", id, err, 1);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (!PanelValueAllowed(st, valueId)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  const int variable = PanelVariableOf(valueId);
  if (!st->pKelvoDrv->KD_SetControlPanelVariable(variable, value)) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf(1, "Control Panel: Variable %d set to %d", variable, int(value));
  return hr;
}

HRESULT CScanner::SetCodePage(DWORD id, DWORD codePage, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetCodePage", id, err, 0);
  if (!err) return hr = E_POINTER;
  if (!State(err)) return hr = E_FAIL;
  // Accepts just the page reported in dwSupportedCodePages[0]. Nothing is stored, as there is no
  // other page to switch to.
  if (codePage != kCodePage) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CScanner::GetControlPanelString(DWORD id, DWORD stringId, wchar_t** text, DWORD* size, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetControlPanelString", id, err, 0);
  if (!text || !size || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if ((stringId & st->PanelCaps.dwSupportedStrings) == 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  char buffer[256] = {};
  // The second argument gives the direction: 0 here fills the buffer, 1 in SetControlPanelString
  // sends it.
  if (!st->pKelvoDrv->KD_LCMControl(buffer, 0)) return hr = HandleVendorToolkitError(id, err);
  // Capped at 255 so that buffer[max] stays inside the array: a length of 40 terminates at index
  // 40, a length of 300 at index 255.
  const size_t max = st->PanelCaps.wLCD1MaxLength < 255 ? st->PanelCaps.wLCD1MaxLength : 255;
  buffer[max] = 0;
  *text = WideCopy(buffer, max);
  if (!*text) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *size = DWORD((std::wcslen(*text) + 1) * sizeof(wchar_t));
  // The size is in bytes and includes the terminator: with a 4-byte wchar_t, a text of 5
  // characters gives 24.
  return hr;
}

// The unnamed size argument is ignored; the text's length comes from its terminator, bounded by
// the LCD length.
HRESULT CScanner::SetControlPanelString(DWORD id, DWORD stringId, const wchar_t* text, DWORD, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetControlPanelString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if ((stringId & st->PanelCaps.dwSupportedStrings) == 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  const size_t max = st->PanelCaps.wLCD1MaxLength;
  // The engine's record holds 40 text bytes and reads back at least 41.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[(max < 41 ? 41 : max + 1)]());
  if (!buffer) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  // The bound is the LCD length even when the buffer is larger: a length of 16 gets 41 bytes, but
  // at most 16 characters are copied and the rest stay zero.
  NarrowBounded(text, buffer.get(), max);
  if (!st->pKelvoDrv->KD_LCMControl(reinterpret_cast<char*>(buffer.get()), 1)) {
    return hr = HandleVendorToolkitError(id, err);
  }
  return hr;
}

HRESULT CScanner::SetControlPanelDestinationString(DWORD id, DWORD index, const wchar_t* text, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetControlPanelDestinationString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const DWORD length = st->PanelCaps.wMaxDestinationEntryLength;
  // Also guards the address arithmetic below, since an index past the list would write beyond the
  // destination area.
  if (index >= st->PanelCaps.dwDestinationListEntries) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[length + 1]());
  if (!buffer) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  NarrowBounded(text, buffer.get(), length);
  // Entries have a fixed width and are padded with blanks, not zeros: "LAB" in a width of 20 gets
  // 17 spaces. strlen is bounded by the extra zero byte, which is not written to the device.
  for (DWORD i = DWORD(std::strlen(reinterpret_cast<char*>(buffer.get()))); i < length; ++i) buffer[i] = ' ';
  // Entries lie end to end, so index 3 with a width of 20 starts 60 bytes into the area.
  if (!st->pKelvoDrv->KD_WriteNVRAM(quist::kNvramDestinationArea + index * length, buffer.get(), length)) {
    return hr = HandleVendorToolkitError(id, err);
  }
  return hr;
}

HRESULT CScanner::SetControlPanelDestinationInfoPair(DWORD id, DWORD index, const wchar_t*, DWORD, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetControlPanelDestinationInfoPair", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // E_FAIL is returned either way; only *err tells an index outside the list from one inside it.
  if (index >= st->PanelCaps.dwDestinationListEntries) *err = QERR_INVALID_PARAMETER;
  return hr = E_FAIL;
}

HRESULT CScanner::GetControlPanelDestinationIDList(DWORD id, DWORD* count, DWORD** ids, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetControlPanelDestinationIDList", id, err, 0);
  if (!count || !ids || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  *count = 0;
  *ids = nullptr;
  st->pKelvoDrv->KD_GetControlPanelVariable(8, count);
  return hr = E_FAIL;
}

// --- IStringTable -----------------------------------------------------------

HRESULT CScanner::GetStringTableCapabilities(DWORD id, STRINGTABLE_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetStringTableCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  // The zeroed record is the whole answer; the session test only decides between success and
  // failure.
  std::memset(caps, 0, sizeof *caps);
  if (!State(err)) return hr = E_FAIL;
  return hr;
}

HRESULT CScanner::LoadDefaultStringTable(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::LoadDefaultStringTable", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  // With a session the outcome is fixed: QERR_STRINGTABLE_NO_RESDLL, without any device traffic.
  if (!State(err)) return hr = E_FAIL;
  *err = QERR_STRINGTABLE_NO_RESDLL;
  return hr = E_FAIL;
}

HRESULT CScanner::SetStringTable(DWORD id, DWORD size, const BYTE* table, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetStringTable", id, err, 0);
  if (!table || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  m_pLog->LogString("Writing strings to NVRAM");
  // Checked before the write because the size goes to the driver as it is. A table of exactly the
  // maximum size is accepted.
  if (size > quist::kNvramStringTableMax) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // The order matters: the short circuit skips the update when the write fails. If the update
  // itself fails, the host sees an error although the new table has already been written.
  if (!st->pKelvoDrv->KD_WriteNVRAM(quist::kNvramStringTable, table, size) ||
      !st->pKelvoDrv->KD_UpdateLocalizeString()) {
    return hr = HandleVendorToolkitError(id, err);
  }
  return hr;
}

}  // namespace quistmodule
