// The engine's byte view of the scanner's 128-byte NVRAM (64 words of the
// serial EEPROM behind the GPIO lines), with the scan count in words 0 and 1
// and the lamp's instant warm-up state in byte 112. Every byte access runs
// with the controller's button answers off, since the buttons share the GPIO
// lines with the EEPROM, and leaves the controller in power-save mode.
#pragma once

#include "IAsicOps.h"

namespace morx {

inline constexpr DWORD kNvramBytes = 128;
inline constexpr BYTE kInstantWarmupByte = 112;

class NvramView {
 public:
  explicit NvramView(IAsicOps& ops) : m_Ops(ops) {}

  // Answer the number of bytes in the words touched (2 per word); 0 for a
  // range past the 128 bytes (nothing is touched) or a failed word access.
  DWORD ReadNvram(BYTE offset, BYTE count, BYTE* data);
  DWORD WriteNvram(BYTE offset, BYTE count, const BYTE* data);
  // Like WriteNvram, but the bytes of the words outside the range become 0.
  DWORD SaveNvram(BYTE offset, BYTE count, const BYTE* data);

  INT GetScanCount();          // loads ScanCount() from words 0 and 1
  INT LogScanCount(bool xpa);  // stores ScanCount(); a flatbed scan re-enters power save
  INT GetLampInstantWarmupState(BYTE* state) {
    ReadNvram(kInstantWarmupByte, 1, state);
    return 0;
  }

  // Word range of a byte access: first word and word count.
  static void WordRange(BYTE offset, BYTE count, DWORD* first, DWORD* words);

  DWORD ScanCount() const { return m_dwScanCount; }
  void SetScanCount(DWORD n) { m_dwScanCount = n; }
  bool PowerSave() const { return m_bPowerSave; }
  void SetPowerSave(bool on) { m_bPowerSave = on; }

 private:
  enum class Access { Read, Write, Save };
  DWORD Frame(BYTE offset, BYTE count, BYTE* in, const BYTE* out, Access access);
  void LeavePowerSave();

  IAsicOps& m_Ops;
  DWORD m_dwScanCount = 0;
  bool m_bPowerSave = false;
};

}  // namespace morx
