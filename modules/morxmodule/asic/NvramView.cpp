/*
 * Turns byte accesses into word transfers on the scanner's NVRAM. Reads, merging writes and
 * zero-filling saves go through one routine, which wakes the controller, silences the buttons,
 * moves the words and restores both. The scan count is cached here and travels separately as two
 * words. A power-save flag remembers the last state set, so the wake command is sent only when
 * needed.
 */
#include "NvramView.h"

#include <cstring>

#include "MacFunctions.h"

namespace morx {

// Bytes 3 to 6 (offset 3, count 4) lie in words 1 to 3, so first is 1 and words is 3. Either
// output pointer may be null.
void NvramView::WordRange(BYTE offset, BYTE count, DWORD* first, DWORD* words) {
  const INT f = offset / 2;
  // Floor division: an empty range at an even offset touches no word (the
  // truncating form would touch word 0 for offset 0).
  const INT endByte = static_cast<INT>(offset) + count - 1;
  const INT last = endByte >= 0 ? endByte / 2 : -1;
  if (first) *first = static_cast<DWORD>(f);
  if (words) *words = last >= f ? static_cast<DWORD>(last - f + 1) : 0;
}

void NvramView::LeavePowerSave() {
  if (m_bPowerSave) m_Ops.SwitchPowerSave(0);
  m_bPowerSave = false;
}

DWORD NvramView::Frame(BYTE offset, BYTE count, BYTE* in, const BYTE* out, Access access) {
  // The range is checked at full width before anything is narrowed or sent.
  if (static_cast<DWORD>(offset) + count > kNvramBytes) {
    OutputDebugString("NVRAM access past the end refused\n");
    return 0;
  }
  if (count != 0 && ((access == Access::Read && !in) || (access != Access::Read && !out))) return 0;
  DWORD f = 0, n = 0;
  WordRange(offset, count, &f, &n);
  LeavePowerSave();
  m_Ops.SwitchButtonResponse(0);
  WORD words[kNvramBytes / 2] = {};
  BOOL ok = 1;
  if (n != 0) {
    // Save skips the read, so bytes around the range stay 0 from the buffer's initialisation.
    if (access != Access::Save) ok = m_Ops.ReadNvramW(static_cast<BYTE>(f), static_cast<BYTE>(n), words);
    BYTE* bytes = reinterpret_cast<BYTE*>(words);
    const DWORD at = offset % 2;
    if (access == Access::Read) {
      // A failed read leaves the caller's buffer unchanged.
      if (ok) std::memcpy(in, bytes + at, count);
    } else if (ok) {
      // Writing one byte at offset 3 replaces the second byte of word 1 and sends its neighbour
      // back as read. After a failed read this step is skipped, or the neighbour would be lost.
      std::memcpy(bytes + at, out, count);
      ok = m_Ops.WriteNvramW(static_cast<BYTE>(f), static_cast<BYTE>(n), words);
    }
  }
  // Reached after a failed transfer too, so the buttons do not stay off.
  m_Ops.SwitchButtonResponse(1);
  m_Ops.SwitchPowerSave(1);
  m_bPowerSave = true;
  return ok ? 2 * n : 0;
}

DWORD NvramView::ReadNvram(BYTE offset, BYTE count, BYTE* data) { return Frame(offset, count, data, nullptr, Access::Read); }

DWORD NvramView::WriteNvram(BYTE offset, BYTE count, const BYTE* data) {
  return Frame(offset, count, nullptr, data, Access::Write);
}

DWORD NvramView::SaveNvram(BYTE offset, BYTE count, const BYTE* data) {
  return Frame(offset, count, nullptr, data, Access::Save);
}

INT NvramView::GetScanCount() {
  m_Ops.SwitchButtonResponse(0);
  WORD w[2] = {};
  // Word 0 is the low half. A failed read keeps the previous count, and the return value does not
  // reveal it.
  if (m_Ops.ReadNvramW(0, 2, w)) m_dwScanCount = static_cast<DWORD>(w[0]) | (static_cast<DWORD>(w[1]) << 16);
  m_Ops.SwitchButtonResponse(1);
  return 0;
}

INT NvramView::LogScanCount(bool xpa) {
  LeavePowerSave();
  m_Ops.SwitchButtonResponse(0);
  const WORD w[2] = {static_cast<WORD>(m_dwScanCount), static_cast<WORD>(m_dwScanCount >> 16)};
  if (!m_Ops.WriteNvramW(0, 2, w)) OutputDebugString("LogScanCount: NVRAM write failed\n");
  m_Ops.SwitchButtonResponse(1);
  // After a transparency scan the controller stays awake and the flag stays false.
  if (!xpa) {
    m_Ops.SwitchPowerSave(1);
    m_bPowerSave = true;
  }
  m_Ops.SwitchCancelButton(0);
  return 0;
}

}  // namespace morx
