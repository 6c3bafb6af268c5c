// The image read pipeline: the device's line stream, fetched in bulk, into
// whole output lines in the host's order and depth.
//
// Device answers are outside input here. The bulk buffer's valid size is
// the count the last refill received, so a short transfer is never parsed
// past its end; every line buffer holds max(device, output) samples, and the
// samples no device line provides read as white.
#include <algorithm>
#include <cstring>
#include <new>

#include "ScanCtrl.h"

namespace quist {

namespace {

constexpr BYTE kStatusCancel = 0x0F;

bool IsJam(BYTE s) { return s == 0x2F || s == 0xF2 || s == 0xA2 || s == 0x02; }
bool IsHatch(BYTE s) { return s == 0x4F || s == 0xF4 || s == 0xA4 || s == 0x04; }

// Swaps the nibbles, then the bit pairs, then single bits, so bit 0 ends up as bit 7: 0x01 becomes
// 0x10, then 0x40, then 0x80.
BYTE ReverseBits(BYTE v) {
  v = static_cast<BYTE>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = static_cast<BYTE>((v & 0xCC) >> 2 | (v & 0x33) << 2);
  return static_cast<BYTE>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// Returns zeroed storage, or null instead of throwing when memory runs out. A size of 0 still gets
// one element, so a null result can only mean failure.
template <typename T>
std::unique_ptr<T[]> Make(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

}  // namespace

// Derives pixel counts and sample layout from the read description, then sizes the buffers by
// them. m_bSWLineCorrection and m_bYCCTransfer must already be set for this scan, as they decide
// whether rings and pair buffers are made. At 24 bits, 3000 output bytes a line give 1000 pixels.
BOOL CKelvoSFC::AllocReadImageBuffer(const READSCANINFO* info) {
  if (!info) return FALSE;
  m_ReadInfo = *info;
  const DWORD d = m_ReadInfo.DeviceBytesPerLine;
  const DWORD b = m_ReadInfo.BytesPerLine;
  const DWORD bits = m_ReadInfo.BitsPerPixel;
  if (m_ReadInfo.HWPixelPacking) {
    switch (bits) {
      // At 1 bit the "pixel" counts hold bytes, so one sample in a line buffer stands for 8 packed
      // pixels.
      case 1: m_dwDevicePixels = d, m_dwLinePixels = b, m_nChannelMode = 3, m_b16Bit = 0; break;
      case 8: m_dwDevicePixels = d, m_dwLinePixels = b, m_nChannelMode = 2, m_b16Bit = 0; break;
      case 16: m_dwDevicePixels = d / 2, m_dwLinePixels = b / 2, m_nChannelMode = 2, m_b16Bit = 1; break;
      case 24: m_dwDevicePixels = d / 3, m_dwLinePixels = b / 3, m_nChannelMode = 1, m_b16Bit = 0; break;
      case 48: m_dwDevicePixels = d / 6, m_dwLinePixels = b / 6, m_nChannelMode = 1, m_b16Bit = 1; break;
      default: return FALSE;
    }
  } else if (bits == 24 || bits == 48) {
    // Without hardware packing three full channels arrive whatever the output is, so both counts
    // divide by three samples and the low bits of ScanMode pick the output form.
    m_dwDevicePixels = bits == 24 ? d / 3 : d / 6;
    m_dwLinePixels = bits == 24 ? b / 3 : b / 6;
    m_nChannelMode = static_cast<INT>(m_ReadInfo.ScanMode & 0x0F);
    m_b16Bit = bits == 48 ? 1 : 0;
  } else {
    return FALSE;
  }
  m_dwBufferPixels = std::max(m_dwDevicePixels, m_dwLinePixels);

  m_pBulkBuf = Make<BYTE>(kBulkBufferSize);
  if (!m_pBulkBuf) return FALSE;
  m_dwBulkSize = kBulkBufferSize;
  m_dwBulkValid = kBulkBufferSize;
  m_dwBulkPos = kBulkBufferSize;  // the first byte fetched refills

  const WORD white = m_b16Bit ? 0xFFFF : 0xFF;
  // All three lines are made even for a one-channel scan. A failure drops the whole set, so
  // ReadDeviceLine needs to test only the first.
  for (auto& line : m_pLine) {
    line = Make<WORD>(m_dwBufferPixels);
    if (!line) {
      for (auto& l : m_pLine) l.reset();
      return FALSE;
    }
    // FetchChannel overwrites only the device samples, so this tail is filled once and stays
    // white. With 1000 device and 1024 output pixels, samples 1000 to 1023 are filled.
    std::fill(line.get() + m_dwDevicePixels, line.get() + m_dwBufferPixels, white);
  }
  std::memset(m_byLineStatus, 0, sizeof m_byLineStatus);
  // Room for a line of 16-bit samples plus the status byte behind it.
  m_pRaw = Make<BYTE>(2ull * m_dwDevicePixels + 1);
  if (!m_pRaw) return FALSE;

  m_nRingRow = 0;
  if (m_bSWLineCorrection) {
    // The ring's modulus is the read description's line distance + 1; the
    // rings are made that deep, whatever depth was noted elsewhere.
    const size_t rows = size_t(m_ReadInfo.LineDistance) + 1;
    for (auto& ring : m_pRing) {
      ring = Make<WORD>(rows * m_dwBufferPixels);
      if (!ring) {
        for (auto& r : m_pRing) r.reset();
        return FALSE;
      }
    }
  }

  // Makes the first YCC output line fetch a new pair instead of handing out the second line of an
  // earlier one.
  m_bYCCPairStart = 1;
  if (m_bYCCTransfer) {
    for (auto& line : m_pYCCLine2) {
      line = Make<BYTE>(m_dwBufferPixels);
      if (!line) {
        for (auto& l : m_pYCCLine2) l.reset();
        return FALSE;
      }
      std::fill(line.get(), line.get() + m_dwBufferPixels, BYTE{0xFF});
    }
    // Colour differences cover two pixels, so an odd width rounds up. 5 pixels give w = 6 and 20
    // bytes: 7 for the first luminance line with its status byte, 13 for the rest.
    const size_t w = size_t(m_dwDevicePixels) + (m_dwDevicePixels & 1);
    m_pYCCBlocks = Make<BYTE>(3 * w + 2);
    if (!m_pYCCBlocks) return FALSE;
  }
  return TRUE;
}

void CKelvoSFC::ReleaseBuffers() {
  m_pBulkBuf.reset();
  for (auto& p : m_pLine) p.reset();
  for (auto& p : m_pRing) p.reset();
  for (auto& p : m_pYCCLine2) p.reset();
  m_pRaw.reset();
  m_pYCCBlocks.reset();
  m_dwBulkSize = m_dwBulkValid = m_dwBulkPos = 0;
}

BOOL CKelvoSFC::FreeReadImageBuffer() {
  ReleaseBuffers();
  return TRUE;
}

// Gathers count bytes over as many bulk transfers as it takes. Unused bytes stay in the buffer for
// the next call, so a line may start or end anywhere in a transfer. On failure out may be partly
// filled.
bool CKelvoSFC::Fetch(BYTE* out, DWORD count) {
  if (!m_pBulkBuf) return false;
  while (count) {
    if (m_dwBulkPos >= m_dwBulkValid) {
      DWORD received = 0;
      if (!m_KelvoCmdSet->PCIO()->PCIO_ScanBulkInTransfer(m_pBulkBuf.get(), m_dwBulkSize, &received) ||
          received == 0) {
        return false;
      }
      // Capped at the buffer size, so the copy below stays inside m_pBulkBuf.
      m_dwBulkValid = std::min(received, m_dwBulkSize);
      m_dwBulkPos = 0;
    }
    const DWORD n = std::min(count, m_dwBulkValid - m_dwBulkPos);
    std::memcpy(out, m_pBulkBuf.get() + m_dwBulkPos, n);
    m_dwBulkPos += n;
    out += n;
    count -= n;
  }
  return true;
}

// A channel arrives as its samples followed by one status byte. 16-bit samples come high byte
// first, so 0x12, 0x34 becomes 0x1234; 8-bit samples are widened so that the writers share one
// buffer type.
bool CKelvoSFC::FetchChannel(int channel) {
  const DWORD samples = m_dwDevicePixels;
  const DWORD width = m_b16Bit ? 2 : 1;
  if (!Fetch(m_pRaw.get(), samples * width + 1)) return false;
  WORD* line = m_pLine[channel].get();
  const BYTE* raw = m_pRaw.get();
  if (m_b16Bit) {
    for (DWORD i = 0; i < samples; ++i) line[i] = static_cast<WORD>(raw[2 * i] << 8 | raw[2 * i + 1]);
  } else {
    for (DWORD i = 0; i < samples; ++i) line[i] = raw[i];
  }
  m_byLineStatus[channel] = raw[samples * width];
  return true;
}

bool CKelvoSFC::ReadDeviceLine() {
  if (!m_pLine[0] || !m_pRaw) return false;
  const bool colour = m_ReadInfo.BitsPerPixel == 24 || m_ReadInfo.BitsPerPixel == 48;
  // A one-channel scan fetches only channel 0, yet the callers test all three status bytes, so the
  // other two must read 0.
  m_byLineStatus[1] = m_byLineStatus[2] = 0;
  for (int c = 0; c < (colour ? 3 : 1); ++c) {
    if (!FetchChannel(c)) return false;
  }
  return true;
}

void CKelvoSFC::CancelAtDevice() {
  BYTE scratch[2] = {};
  Command(kRowGetButtonStatus, scratch);  // its result is not examined
  SetStatus(kStatusCancelled);
}

// A cancel mark in any channel fails the line, although its samples have already been stored in
// m_pLine.
BOOL CKelvoSFC::ReadOneLineData() {
  if (!ReadDeviceLine()) return FALSE;
  for (BYTE s : m_byLineStatus) {
    if (s == kStatusCancel) {
      CancelAtDevice();
      return FALSE;
    }
  }
  return TRUE;
}

DWORD CKelvoSFC::PlainLineBytes() const {
  const DWORD sample = m_b16Bit ? 2 : 1;
  if (m_nChannelMode == 1) return 3 * m_dwLinePixels * sample;
  if (m_nChannelMode == 2) return m_dwLinePixels * sample;
  return m_dwLinePixels;
}

// Tests in the same order as ReadImage, so the size fits the writer chosen there. Corrected
// lineart holds one sample per pixel and packs 8 into a byte: 800 pixels give 100 bytes.
DWORD CKelvoSFC::OutputLineBytes() const {
  if (m_bSWLineCorrection && m_nChannelMode != 1 && m_nChannelMode != 2) return m_dwLinePixels / 8;
  if (!m_bSWLineCorrection && m_bYCCTransfer) return 3 * m_dwLinePixels;
  return PlainLineBytes();
}

void CKelvoSFC::WriteLine(BYTE* out, bool mirror) const {
  const DWORD n = m_dwLinePixels;
  // Must come before n - 1 is formed, which would wrap for an empty line.
  if (n == 0) return;
  // Output pixel k takes device pixel k, or n - 1 - k on a mirrored line.
  const DWORD first = mirror ? n - 1 : 0;
  const long step = mirror ? -1 : 1;
  if (m_nChannelMode == 1) {
    const bool rgb = m_ReadInfo.RGBOrder != 0;
    // Only the outer two channels trade places between the two colour orders; the middle one
    // stays.
    const WORD* a = m_pLine[rgb ? 0 : 2].get() + first;
    const WORD* b = m_pLine[1].get() + first;
    const WORD* c = m_pLine[rgb ? 2 : 0].get() + first;
    if (m_b16Bit) {
      for (DWORD k = 0; k < n; ++k, a += step, b += step, c += step) {
        // Copied as bytes because out need not be aligned for WORD; the samples keep the host's
        // byte order.
        const WORD v[3] = {*a, *b, *c};
        std::memcpy(out, v, sizeof v);
        out += sizeof v;
      }
    } else {
      for (DWORD k = 0; k < n; ++k, a += step, b += step, c += step) {
        out[0] = static_cast<BYTE>(*a);
        out[1] = static_cast<BYTE>(*b);
        out[2] = static_cast<BYTE>(*c);
        out += 3;
      }
    }
  } else if (m_nChannelMode == 2) {
    const WORD* line = m_pLine[0].get() + first;
    if (m_b16Bit) {
      for (DWORD k = 0; k < n; ++k, line += step) std::memcpy(out + 2 * k, line, 2);
    } else {
      for (DWORD k = 0; k < n; ++k, line += step) out[k] = static_cast<BYTE>(*line);
    }
  } else {
    // Lineart: each byte is 8 packed pixels; a mirrored line also turns
    // the pixels within each byte.
    const WORD* line = m_pLine[0].get() + first;
    for (DWORD k = 0; k < n; ++k, line += step) {
      const BYTE v = static_cast<BYTE>(*line);
      out[k] = mirror ? ReverseBits(v) : v;
    }
  }
}

BOOL CKelvoSFC::ReadImageData(BYTE* data, DWORD lines) {
  if (lines && !data) return FALSE;
  const DWORD bytes = PlainLineBytes();
  for (DWORD i = 0; i < lines; ++i) {
    if (!ReadOneLineData()) return FALSE;
    WriteLine(data, false);
    data += bytes;
  }
  return TRUE;
}

// Returns 0 for a failed read, 1 for cancel, 2 for the last line of a page, 3 for an ordinary
// line, 4 for a jam and 5 for an open hatch.
INT CKelvoSFC::ReadADFOneLineData() {
  if (!ReadDeviceLine()) return 0;
  const BYTE* s = m_byLineStatus;
  auto any = [&](auto test) { return test(s[0]) || test(s[1]) || test(s[2]); };
  if (any([](BYTE v) { return v == kStatusCancel; })) {
    CancelAtDevice();
    return 1;
  }
  // Faults are tested ahead of the page-end marks, so a line that carries both counts as a fault.
  if (any(IsJam)) {
    SetStatus(kStatusFeederJam);
    return 4;
  }
  if (any(IsHatch)) {
    SetStatus(kStatusHatchOpen);
    return 5;
  }
  // Both this mark and 0xFF below end the page; they differ in whether m_bADFNextPage reports
  // another page to follow.
  if (any([](BYTE v) { return v == 0xAA; })) {
    m_bADFNextPage = 1;
    return 2;
  }
  if (any([](BYTE v) { return v == 0xFF; })) {
    m_bADFNextPage = 0;
    return 2;
  }
  return 3;
}

// *lines goes in as the lines wanted and comes out as the lines written, also on failure. The
// page-end line is image data and is written before returning: asking for 100 with the mark on the
// 40th gives 40 lines and result 1.
INT CKelvoSFC::ReadADFImageData(BYTE* data, DWORD* lines) {
  if (!lines) return 0;
  const DWORD n = *lines;
  *lines = 0;
  if (n && !data) return 0;
  const DWORD bytes = PlainLineBytes();
  for (DWORD i = 0; i < n; ++i) {
    const INT result = ReadADFOneLineData();
    if (result == 0 || result == 1 || result == 4 || result == 5) return 0;
    ++*lines;
    WriteLine(data, m_bBackSide != 0);
    data += bytes;
    if (result == 2) return 1;
  }
  return 2;
}

BOOL CKelvoSFC::ReadImageADF(BYTE* data, DWORD* lines, INT* pageEnd) {
  const INT result = ReadADFImageData(data, lines);
  if (result == 0) return FALSE;
  if (pageEnd) *pageEnd = result == 1 ? 1 : 0;
  return TRUE;
}

// Call once after the buffers are made and before ReadImage. Unpacked scans above 1200 dpi also
// have to fill the rings here; the rest just drop SkipLines lines.
BOOL CKelvoSFC::PreReadImage() {
  if (m_ReadInfo.Resolution > 1200 && m_ReadInfo.HWPixelPacking == 0) return PreReadImageData_SWPixPacking();
  for (DWORD i = 0; i < m_ReadInfo.SkipLines; ++i) {
    if (!ReadOneLineData()) return FALSE;
  }
  return TRUE;
}

BOOL CKelvoSFC::ReadImage(BYTE* data, DWORD lines, INT reserved) {
  if (m_bSWLineCorrection) return ReadImageData2400_SWPixPacking(data, lines, reserved);
  if (m_bYCCTransfer) return ReadImageDataYCC(data, lines);
  return ReadImageData(data, lines);
}

}  // namespace quist
