/*
 * Derives scanner settings from a register image, loads the chip and assembles output lines from
 * raw scan data. SetConfig comes first; Initiate then allocates the raw ring and uploads the
 * flagged registers. For a scan, SetLineRing hands over the line ring and CreateBufferHandler
 * fills it. FetchRawImage then puts bulk data in the raw ring, while the GetImageData family
 * builds output lines and replaces the oldest ring line through GetRawImage. StopScan frees the
 * line ring; the raw ring outlives it for the next scan.
 */
#include "ScanCtrl.h"

#include "PollWait.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace morx {

ScanCtrl::ScanCtrl() = default;

ScanCtrl::~ScanCtrl() {
  std::free(m_pRawStart);
  m_pRawStart = nullptr;
  if (m_pLineBlock) GlobalFreePtr(m_pLineBlock);
  if (m_ppLines) GlobalFreePtr(m_ppLines);
  if (m_hRingEvent) CloseHandle(m_hRingEvent);
}

BOOL ScanCtrl::SetConfig(const RegRec* image, INT count) {
  std::memset(m_RegImage, 0, sizeof m_RegImage);
  if (image && count > 0) std::memcpy(m_RegImage, image, sizeof(RegRec) * std::min(count, 256));

  const BYTE r05 = Image(0x05);
  const int dpiCode = r05 >> 6;
  const int gammaCode = (r05 >> 4) & 3;
  static const DWORD kOptical[4] = {600, 1200, 2400, 600};
  static const WORD kBuffer[4][2] = {{0x800, 0x860}, {0x1000, 0x1060}, {0x2000, 0x2060}, {0x800, 0x810}};
  static const DWORD kBufferSize[4] = {0x8000, 0x10000, 0x1F800, 0x8000};
  static const DWORD kGammaWidth[4] = {12, 14, 16, 12};
  static const WORD kGamma[6][3] = {{0x900, 0xA00, 0xB00},    {0x900, 0xD00, 0x1100},  {0x1100, 0x1200, 0x1300},
                                    {0x1100, 0x1500, 0x1900}, {0x2000, 0x2100, 0x2200}, {0x2000, 0x2400, 0x2800}};
  static const WORD kSlopeBase[4] = {0x800, 0x1000, 0x2000, 0x800};
  static const DWORD kClocks[8] = {12, 12, 8, 7, 6, 15, 18, 7};

  m_Shared.opticalResolution = kOptical[dpiCode];
  m_Shared.bufferAddress[0] = kBuffer[dpiCode][0];
  m_Shared.bufferAddress[1] = kBuffer[dpiCode][1];
  m_Shared.bufferSizeWord = kBufferSize[dpiCode];
  // Bits 5-4 of 0x05 are read here once as the gamma width; the lamp timeout
  // reuses the same bits as its watchdog multiplier. The gamma tables stay
  // 256 16-bit entries whatever the width says.
  m_Shared.gammaWidth = kGammaWidth[gammaCode];
  // Each dpi code owns two rows, one per gamma code. With 0x05 = 0x50 both codes are 1, so row 3
  // gives 0x1100, 0x1500 and 0x1900. The test below must guard the index: dpi code 3 would already
  // give row 6, past the table.
  const int gammaRow = 2 * dpiCode + gammaCode;
  // Only dpi codes 0-2 with gamma codes 0 and 1 have addresses.
  if (dpiCode <= 2 && gammaCode <= 1)
    for (int c = 0; c < 3; ++c) m_Shared.gammaAddress[c] = kGamma[gammaRow][c];
  else
    for (auto& a : m_Shared.gammaAddress) a = 0;
  m_Shared.linePeriod = static_cast<WORD>((Image(0x38) << 8) | Image(0x39));
  for (int i = 0; i < 5; ++i) m_wSlopeAddress[i] = static_cast<WORD>(kSlopeBase[dpiCode] + 0x20 * i);
  m_Shared.stateWordAddress = static_cast<WORD>(m_wSlopeAddress[4] + 0x40);
  const int mode = Image(0x06) >> 5;
  if (mode == 7) OutputDebugString("ScanMode setting error!\n");
  m_Shared.scanModeClocks = kClocks[mode];

  // The largest sum is 31 * 2 + 63 = 125, so it fits the byte. Setting the flag bit makes Initiate
  // send register 0x34 even when the caller's table left it out.
  const BYTE c = static_cast<BYTE>((Image(0x1D) & 0x1F) * 2 + (Image(0x17) & 0x3F));
  m_Shared.ccdDummyPixels = c;
  m_byCcdDummyPixels = c;
  m_RegImage[0x34].value = c;
  m_RegImage[0x34].flags |= 1;

  // The top two bits are an exponent: 0x40 gives 2 and 0x80 gives 4. Code 3 would give 8 and falls
  // back to 1.
  auto stepType = [](BYTE reg) {
    const INT t = 1 << (reg >> 6);
    return t == 8 ? 1 : t;
  };
  m_iScanStepType = stepType(Image(0x67));
  m_iFastStepType = stepType(Image(0x68));
  m_byForwardSteps = Image(0x22);
  m_byStepMultiplier = static_cast<BYTE>((Image(0x1E) & 0x0F) + 1);
  m_iAccelerationFactor = 1 << (Image(0x18) & 0x03);
  m_iScanAcceleration = (Image(0x18) & 0x03) + 1;
  m_dwActiveFlags[0] = (Image(0x06) & 0x08) ? 0 : 1;
  m_dwActiveFlags[1] = (Image(0x05) & 0x08) ? 1 : 0;
  m_dwActiveFlags[2] = (Image(0x01) & 0x20) ? 1 : 0;
  m_iMotorFlags[0] = (Image(0x02) & 0x08) ? 1 : 0;
  m_iMotorFlags[1] = (Image(0x02) & 0x20) ? 1 : 0;
  return 1;
}

// May be called again: an existing event and raw ring are reused. The config tables are forgotten,
// so SetScanConfig has to come after this call.
BOOL ScanCtrl::Initiate() {
  m_iCurrentLine = 0;
  m_iConfigTableCount = 0;
  m_pConfigTables = nullptr;

  if (!m_hRingEvent) m_hRingEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[512]);
  if (!m_pRawStart) m_pRawStart = static_cast<BYTE*>(std::calloc(kRawRingBytes, 1));
  if (!m_hRingEvent || !work || !m_pRawStart) {
    std::free(m_pRawStart);
    m_pRawStart = nullptr;
    if (m_hRingEvent) CloseHandle(m_hRingEvent);
    m_hRingEvent = nullptr;
    return 0;
  }
  m_pRawWrite = m_pRawRead = m_pRawStart;
  m_pRawLast = m_pRawStart + kRawRingBytes - 1;

  BYTE r41 = 0;
  ReadRegister(0x41, &r41);
  const BYTE power = (r41 & 0x80) ? 0x10 : 0;

  SetAFEMode(1);

  std::vector<BYTE> pairs;
  pairs.reserve(512);
  for (int r = 0; r < 256; ++r) {
    if (!(m_RegImage[r].flags & 1)) continue;
    BYTE v = m_RegImage[r].value;
    if (r == 0x06) {
      // Keep the power state the chip has.
      v = static_cast<BYTE>((v & ~0x10) | power);
      m_RegImage[r].value = v;
    }
    pairs.push_back(static_cast<BYTE>(r));
    pairs.push_back(v);
  }
  const BOOL result = pairs.empty() ? 1 : WriteMultiRegister(pairs.data(), static_cast<DWORD>(pairs.size()));

  if (Image(0x05) & 0x08) SetDefaultGamma();

  // SetScannerClock stores the AFE clock, so it must run earlier to influence 0x09. Only bits 5-4
  // are replaced: with 0xFF in the image and clock 40, 0xCF | 0x20 gives 0xEF.
  BYTE clockBits;
  switch (m_Shared.afeClock) {
    case 24: clockBits = 0x00; break;
    case 40: clockBits = 0x20; break;
    case 48: clockBits = 0x30; break;
    default: clockBits = 0x10; break;
  }
  WriteRegister(0x09, static_cast<BYTE>((Image(0x09) & ~0x30) | clockBits));
  WriteUsbRegister(0x0F, 1);
  return result;
}

BOOL ScanCtrl::Terminate() {
  std::free(m_pRawStart);
  m_pRawStart = m_pRawWrite = m_pRawRead = m_pRawLast = nullptr;
  if (m_hRingEvent) CloseHandle(m_hRingEvent);
  m_hRingEvent = nullptr;
  return 1;
}

// Only the pointer is kept, so the tables must stay alive for as long as WriteConfigTable may use
// them.
BOOL ScanCtrl::SetScanConfig(RegTable* tables, INT count) {
  m_pConfigTables = tables;
  m_iConfigTableCount = count < 0 ? 0 : count;
  return 1;
}

BOOL ScanCtrl::WriteConfigTable(INT index) {
  BOOL result = 0;
  if (m_pConfigTables && index >= 0 && index < m_iConfigTableCount) {
    const RegTable& t = m_pConfigTables[index];
    result = 1;
    for (WORD i = 0; i < t.count && result; ++i) result = WriteRegister(t.pairs[2 * i], t.pairs[2 * i + 1]);
  }
  const BYTE c = static_cast<BYTE>((Image(0x1D) & 0x1F) * 2 + (Image(0x17) & 0x3F));
  m_byCcdDummyPixels = c;
  m_RegImage[0x34].value = c;
  // The correction enters only the total; m_byCcdDummyPixels keeps the plain sum. With 5 in 0x1D,
  // 8 in 0x17 and a correction of 4, the sum is 18 and the total 22.
  const BYTE total = static_cast<BYTE>(c + m_dwDummyPixelReparation);
  SetCCDDummyPixel(total);
  m_byTotalDummyPixels = total;
  return result;
}

void ScanCtrl::SetStgCCDParam(INT enabled, INT S, INT first) {
  m_dwStaggerFlag = enabled ? 1 : 0;
  m_iStaggerDistance = S;
  m_iStaggerFirst = first;
}

// Register 0x0D has to be written before the scan bit is set. Switching off clears bit 6 along
// with bit 0, so 0x61 becomes 0x20.
BOOL ScanCtrl::EnableScan(INT on) {
  if (on) {
    if (!WriteRegister(0x0D, 1)) return 0;
    return WriteRegister(0x01, static_cast<BYTE>(Image(0x01) | 0x01));
  }
  return WriteRegister(0x01, static_cast<BYTE>(Image(0x01) & ~0x41));
}

namespace {
// The low byte picks the code and a non-zero second byte sets bit 7: 0x0130 is clock 48 plus the
// flag, giving 0x86.
BYTE SystemClockBits(DWORD system) {
  BYTE v;
  switch (system & 0xFF) {
    case 12: v = 0; break;
    case 30: v = 4; break;
    case 48: v = 6; break;
    case 60: v = 8; break;
    default: v = 2; break;
  }
  if ((system >> 8) & 0xFF) v |= 0x80;
  return v;
}
}  // namespace

BOOL ScanCtrl::SetScannerClock(DWORD system, DWORD afe) {
  BYTE v = SystemClockBits(system);
  m_Shared.afeClock = afe;
  switch (afe) {
    case 12: break;
    case 24: v |= 0x10; break;
    case 30: v |= 0x20; break;
    case 48: v |= 0x30; break;
    case 60: v |= 0x40; break;
    case 40: v |= 0x50; break;
    default: v = static_cast<BYTE>(0x20 | (v & 0x80)); break;
  }
  return WriteUsbRegister(0x10, v);
}

BOOL ScanCtrl::SetClockSpeed(DWORD system) { return WriteUsbRegister(0x10, SystemClockBits(system)); }

BOOL ScanCtrl::SetASICPowerStatus(INT on) {
  return WriteRegisterEx(0x06, static_cast<BYTE>(on ? Image(0x06) | 0x10 : Image(0x06) & ~0x10), kIoImmediate);
}

// On is reported as -1, so test for non-zero, not for 1. A failed read also stores 0; only the
// return value tells it from a chip that is off.
BOOL ScanCtrl::GetASICPowerStatus(INT* out) {
  BYTE v = 0;
  const BOOL ok = ReadRegister(0x41, &v);
  if (out) *out = (ok && (v & 0x80)) ? -1 : 0;
  return ok;
}

BOOL ScanCtrl::WaitMotorStop(DWORD timeoutMs) {
  // The cap only shortens: after a time-out 60000 becomes 1000, but a caller's 500 stays 500.
  PollWait wait(m_bMotorStuck ? std::min(timeoutMs, kStuckMotorWaitMs) : timeoutMs);
  for (;;) {
    BYTE s = 0;
    if (!ReadRegister(0x41, &s)) return 0;
    // Standing needs bit 0 of 0x41 clear and then bits 1 and 2 of 0x40 clear. A failed read leaves
    // m_bMotorStuck alone, since it says nothing about the motor.
    if (!(s & 0x01)) {
      BYTE busy = 0;
      if (!ReadRegister(0x40, &busy)) return 0;
      if (!(busy & 0x06)) {
        m_bMotorStuck = false;
        return 1;
      }
    }
    if (!wait.Again()) {
      OutputDebugString("WaitMotorStop: motor still moving, giving up\n");
      m_bMotorStuck = true;
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Raw ring

BOOL ScanCtrl::FetchRawImage(DWORD n, INT swap) {
  if (!m_pRawStart) return 0;
  // Each fetch starts at the front of the ring and drops bytes still unread, so the ring must be
  // drained before the next fetch.
  m_pRawRead = m_pRawWrite = m_pRawStart;
  // Never more than the ring holds.
  if (n > kRawRingBytes) {
    InterlockedExchange(&m_lBytesAvailable, 0);
    return 0;
  }
  InterlockedExchange(&m_lBytesAvailable, static_cast<LONG>(n));
  const BOOL ok = ReadRawData(m_pRawStart, n);
  if (!ok) {
    // What a failed read left in the ring is not image data.
    InterlockedExchange(&m_lBytesAvailable, 0);
    return 0;
  }
  if (swap)
    for (DWORD i = 0; i + 1 < n; i += 2) std::swap(m_pRawStart[i], m_pRawStart[i + 1]);
  return ok;
}

// The comparisons keep a ring that is handed in twice from being freed. An incomplete ring gets
// size 0, which RingUsable refuses, but its pointers are still owned here.
void ScanCtrl::SetLineRing(INT count, BYTE** lines, BYTE* block, DWORD lineBytes) {
  if (m_pLineBlock && m_pLineBlock != block) GlobalFreePtr(m_pLineBlock);
  if (m_ppLines && m_ppLines != lines) GlobalFreePtr(m_ppLines);
  m_ppLines = lines;
  m_pLineBlock = block;
  m_iLineRingSize = (lines && block && count > 0) ? count : 0;
  m_dwRingLineBytes = m_iLineRingSize ? lineBytes : 0;
  m_iCurrentLine = 0;
}

// Call after SetLineRing, because the lines read here are what the first output line is built
// from. Without a line ring only the counters and positions are reset.
BOOL ScanCtrl::CreateBufferHandler(DWORD lineBytes, DWORD lines) {
  // The ring lines were allocated for one line size; a longer line would be
  // read past their ends.
  if (m_iLineRingSize > 0 && lineBytes > m_dwRingLineBytes) return 0;
  m_bScanRunning = true;
  InterlockedExchange(&m_lBytesAvailable, 0);
  m_pRawRead = m_pRawWrite = m_pRawStart;
  m_iCurrentLine = 0;
  // Counts the lines that fill the ring as well: 100 bytes, 50 lines and a ring of 9 give 5900.
  // While this is non-zero, GetRawImage treats an empty raw ring as a failure, not as a blank
  // line.
  m_llBytesToFetch = static_cast<LONGLONG>(lineBytes) * (static_cast<LONGLONG>(lines) + m_iLineRingSize);
  if (m_iLineRingSize > 0) {
    const DWORD total = lineBytes * static_cast<DWORD>(m_iLineRingSize);
    // The block is contiguous; the lines sit lineBytes apart in it only when
    // the ring was allocated for this line size. A ring that could not be
    // filled holds no image: the scan cannot start on it.
    BOOL filled = 1;
    if (lineBytes == m_dwRingLineBytes) {
      filled = ReadRawData(m_pLineBlock, total);
    } else {
      for (INT i = 0; i < m_iLineRingSize && filled; ++i) filled = ReadRawData(m_ppLines[i], lineBytes);
    }
    if (!filled) {
      m_bScanRunning = false;
      return 0;
    }
    // 16-bit samples come most significant byte first, grey as well as colour.
    if (m_byDepthCode == 48 || m_byDepthCode == 16)
      for (INT i = 0; i < m_iLineRingSize; ++i)
        for (DWORD b = 0; b + 1 < lineBytes; b += 2) std::swap(m_ppLines[i][b], m_ppLines[i][b + 1]);
  }
  return 1;
}

BOOL ScanCtrl::GetRawImage(BYTE* out, DWORD n) {
  // With nothing held and nothing expected, the line comes out as zeros and counts as success.
  // Otherwise it is all or nothing: too few bytes fail before out is touched.
  if (m_lBytesAvailable == 0 && m_llBytesToFetch == 0) {
    std::memset(out, 0, n);
    return 1;
  }
  if (m_lBytesAvailable < 0 || static_cast<DWORD>(m_lBytesAvailable) < n || !m_pRawStart) return 0;
  DWORD done = 0;
  while (done < n) {
    // A line may straddle the ring's end. With 100 bytes left there and n = 300, the first pass
    // copies 100, the read position wraps and the second copies 200.
    const DWORD run = std::min<DWORD>(n - done, static_cast<DWORD>(m_pRawLast - m_pRawRead + 1));
    std::memcpy(out + done, m_pRawRead, run);
    done += run;
    m_pRawRead += run;
    if (m_pRawRead > m_pRawLast) m_pRawRead = m_pRawStart;
  }
  InterlockedExchange(&m_lBytesAvailable, m_lBytesAvailable - static_cast<LONG>(n));
  return 1;
}

// ---------------------------------------------------------------------------
// Line assembly

bool ScanCtrl::RingUsable(DWORD n) const {
  return m_iLineRingSize > 0 && m_ppLines && n <= m_dwRingLineBytes;
}

void ScanCtrl::LineIndices(INT idx[3]) const {
  const INT N = m_iLineRingSize;
  const INT D = ((m_iColorLineDistance % N) + N) % N;
  const INT p0 = m_iCurrentLine;
  const INT p1 = (p0 + D) % N;
  const INT p2 = (p1 + D) % N;
  idx[0] = m_dwBGRSequence ? p2 : p0;
  idx[1] = p1;
  idx[2] = m_dwBGRSequence ? p0 : p2;
}

template <typename Sample>
BOOL ScanCtrl::BuildColour(BYTE* out, DWORD n) {
  if (m_iColorLineDistance == 0) return GetRawImage(out, n);
  // A ring that is not there (or too short for the line) is never indexed.
  if (!RingUsable(n)) return 0;
  INT idx[3];
  LineIndices(idx);
  BYTE* ch[3] = {m_ppLines[idx[0]], m_ppLines[idx[1]], m_ppLines[idx[2]]};
  const DWORD samples = n / sizeof(Sample);
  for (DWORD s = 0; s < samples; ++s)
    std::memcpy(out + s * sizeof(Sample), ch[s % 3] + s * sizeof(Sample), sizeof(Sample));
  // Has to follow the copy, because the fetch overwrites the oldest line, one of those just read.
  // If it fails, out is filled but the result is 0.
  return AdvanceRing(n);
}

// The raw line that replaces the oldest ring line. Without it the ring would
// go on holding old lines, and every later output line would be built from
// them: a failed fetch fails the line.
BOOL ScanCtrl::AdvanceRing(DWORD n) {
  // The position moves only after a successful fetch, so a call repeated after a failure builds
  // from the same lines.
  if (!GetRawImage(m_ppLines[m_iCurrentLine], n)) return 0;
  m_iCurrentLine = (m_iCurrentLine + 1) % m_iLineRingSize;
  return 1;
}

template <typename Sample>
BOOL ScanCtrl::BuildStagger(BYTE* out, DWORD n, bool colour, bool smooth) {
  if (!RingUsable(n)) return 0;
  const INT N = m_iLineRingSize;
  const INT S = ((m_iStaggerDistance % N) + N) % N;
  INT idx[3];
  LineIndices(idx);
  BYTE* ch[3];
  // Partner lines wrap within the ring like the colour rows do; the ring that
  // the scan programming allocates for a staggered colour scan is longer than
  // the 2D + 1 colour lines, so the partner rows fit in it as well.
  BYTE* partner[3];
  for (int j = 0; j < 3; ++j) {
    ch[j] = m_ppLines[idx[j]];
    partner[j] = m_ppLines[(idx[j] + S) % N];
  }
  const int perPixel = colour ? 3 : 1;
  const DWORD samples = n / sizeof(Sample);
  auto sampleAt = [](const BYTE* line, DWORD s) {
    Sample v;
    std::memcpy(&v, line + s * sizeof(Sample), sizeof v);
    return v;
  };
  Sample prev[3] = {};
  for (DWORD s = 0; s < samples; ++s) {
    // Stagger goes by pixel, not by sample: in colour, sample 4 is pixel 1, channel 1. With
    // m_iStaggerFirst at 0 that odd pixel comes from the partner line, otherwise from the
    // channel's own line.
    const DWORD pixel = s / perPixel;
    const int j = colour ? static_cast<int>(s % 3) : 0;
    const bool even = (pixel % 2) == 0;
    const bool fromChannel = m_iStaggerFirst ? !even : even;
    const Sample v = sampleAt(fromChannel ? ch[j] : partner[j], s);
    Sample o = v;
    if (smooth) {
      // Small steps between neighbours are averaged and larger ones kept, so edges stay sharp:
      // after 100, a 120 becomes 110 but a 180 stays 180. prev holds the unsmoothed sample, so
      // averaging does not build up along the line.
      const Sample p = pixel == 0 ? sampleAt(ch[j], s) : prev[j];
      const int diff = static_cast<int>(v) - static_cast<int>(p);
      if (diff > -50 && diff < 50) o = static_cast<Sample>((static_cast<int>(v) + static_cast<int>(p)) / 2);
      prev[j] = v;
    }
    std::memcpy(out + s * sizeof(Sample), &o, sizeof o);
  }
  return AdvanceRing(n);
}

// The sample type decides which bytes stay together: output byte 1 comes from row 1 here, but from
// row 0 in the 16-bit variant.
BOOL ScanCtrl::GetImageData(BYTE* out, DWORD n) { return BuildColour<BYTE>(out, n); }
BOOL ScanCtrl::GetImageData16(BYTE* out, DWORD n) { return BuildColour<WORD>(out, n); }

BOOL ScanCtrl::GetStgImageData(BYTE* out, DWORD n) {
  char text[32];
  std::snprintf(text, sizeof text, "StgFirst = %d\n", m_iStaggerFirst);
  OutputDebugString(text);
  return BuildStagger<BYTE>(out, n, m_fBytesPerPixel > 2, false);
}

BOOL ScanCtrl::GetStgImageData16(BYTE* out, DWORD n) {
  return BuildStagger<WORD>(out, n, m_fBytesPerPixel == 6.0f, false);
}

BOOL ScanCtrl::GetStgImageDataA(BYTE* out, DWORD n) { return BuildStagger<BYTE>(out, n, m_fBytesPerPixel > 2, true); }

// Scanning is switched off before the line memory is released. Both distances must be set again
// for the next scan; until then GetImageData passes raw lines straight through.
BOOL ScanCtrl::StopScan() {
  EnableScan(0);
  if (m_pLineBlock) GlobalFreePtr(m_pLineBlock);
  if (m_ppLines) GlobalFreePtr(m_ppLines);
  m_pLineBlock = nullptr;
  m_ppLines = nullptr;
  // The ring is gone: its size and the distances that index it go with it.
  m_iLineRingSize = 0;
  m_dwRingLineBytes = 0;
  m_iColorLineDistance = 0;
  m_iStaggerDistance = 0;
  m_iCurrentLine = 0;
  m_bScanRunning = false;
  return 1;
}

}  // namespace morx
