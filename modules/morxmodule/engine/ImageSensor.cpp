/*
 * Programs the scan, sensor and timing registers by changing bits in a register image and writing
 * the result back. Setters that share a register read it through Image and alter only their own
 * bits, so gamma, shading and channel can be set separately. Values needed again later, such as
 * the line period or the depth code, are kept in m_Shared or in members. SetColorDepth belongs
 * before SetFilterChannel and GetLineDifference: for all depths but 48 it rewrites the channel
 * bits, and it sets the depth code tested there.
 */
#include <cmath>

#include "RegisterBlocks.h"

namespace morx {

// NaN has to be caught first: it fails both comparisons, and converting it to an integer is
// undefined. Fractions are dropped, so 12.9 gives 12.
WORD LimitPeriod(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 65536.0) return 0xFFFF;
  return static_cast<WORD>(v);
}

// ---------------------------------------------------------------------------
// IDevice

BOOL IDevice::BindDevice(HANDLE handle) {
  m_hDevice = handle;
  GetDeviceFeatures();
  return 1;
}

BOOL IDevice::GetID(WORD* vendor, WORD* product) {
  WORD record[4] = {};
  WORD out[4] = {};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(m_hDevice, kIoctlGetDeviceDescriptor, record, sizeof record, out, sizeof out, &returned,
                            nullptr);
  if (vendor) *vendor = ok ? record[0] : 0xFFFF;
  if (product) *product = ok ? record[1] : 0xFFFF;
  return ok;
}

// ---------------------------------------------------------------------------
// IImage

BOOL IImage::SetColorDepth(INT depth) {
  const BYTE r1 = Image(0x01);
  const BYTE r4 = static_cast<BYTE>(Image(0x04) & ~0x40);
  // Grey and colour depths: line-art bit 4 cleared unless bit 7 is set.
  const BYTE r1Grey = (r1 & 0x80) ? r1 : static_cast<BYTE>(r1 & ~0x10);
  BYTE w4 = 0, w1 = 0, code = 0;
  float bpp = 0;
  bool fourFirst = false;
  switch (depth) {
    case 1: w4 = (r4 & 0x33) | 0x88; w1 = r1 | 0x10; code = 1; bpp = 0.125f; fourFirst = true; break;
    case 8:
    case 10: w4 = (r4 & 0x33) | 0x0C; w1 = r1Grey; code = 8; bpp = 1; break;
    case 9: w4 = (r4 & 0x33) | 0x08; w1 = r1 | 0x10; code = 8; bpp = 1; fourFirst = true; break;
    case 11: w4 = (r4 & 0x33) | 0x48; w1 = r1 | 0x10; code = 16; bpp = 1; fourFirst = true; break;
    case 16: w4 = (r4 & 0x33) | 0x4C; w1 = r1Grey; code = 16; bpp = 2; break;
    case 24: w4 = r4 & 0x33; w1 = r1Grey; code = 24; bpp = 3; break;
    case 48: w4 = r4 | 0x40; w1 = r1Grey; code = 48; bpp = 6; break;
    // An unlisted depth returns 1 with no register or member changed.
    default: return 1;
  }
  // Bit 4 of register 0x01 is turned on only after 0x04 has its new value; the grey and colour
  // depths, which may turn it off, do so before 0x04 changes.
  if (fourFirst) {
    WriteRegister(0x04, w4);
    WriteRegister(0x01, w1);
  } else {
    WriteRegister(0x01, w1);
    WriteRegister(0x04, w4);
  }
  m_byDepthCode = code;
  m_fBytesPerPixel = bpp;
  return 1;
}

BOOL IImage::SetFilterChannel(INT c) {
  return WriteRegister(0x04, static_cast<BYTE>((Image(0x04) & ~0x0C) | ((c & 3) << 2)));
}

BOOL IImage::EnableGamma(INT on) {
  return WriteRegister(0x05, static_cast<BYTE>(on ? Image(0x05) | 0x08 : Image(0x05) & ~0x08));
}

BOOL IImage::EnableShading(INT on) {
  return WriteRegister(0x01, static_cast<BYTE>(on ? Image(0x01) | 0x20 : Image(0x01) & ~0x20));
}

BOOL IImage::SetScanResolution(WORD dpi) { return WriteTwiRegister(0x2C, dpi); }

// Both margins move by the same dummy pixel count, so the width is kept: with 18 dummy pixels, 100
// to 500 is written as 118 to 518.
BOOL IImage::SetScanMargin(WORD start, WORD end) {
  BOOL first = WriteTwiRegister(0x30, static_cast<WORD>(start + m_byTotalDummyPixels));
  BOOL second = WriteTwiRegister(0x32, static_cast<WORD>(end + m_byTotalDummyPixels));
  // A failed start margin is not hidden behind a good end margin.
  return first && second;
}

BOOL IImage::SetScanLength(DWORD lines) { return WriteTriRegister(0x25, lines & 0xFFFFF); }

BOOL IImage::SetWordPerLine(DWORD bytes) {
  m_dwBytesPerLine = bytes;
  return WriteTriRegister(0x35, bytes);
}

// Colours count from 1 here but from 0 in SetSeparatedExposure. The 512 bytes are 256 words; for
// colour 3 the address 0x200 is sent as 0x02, then 0x00.
BOOL IImage::SetGammaTable(INT colour, const WORD* table) {
  static const WORD kAddress[3] = {0x000, 0x100, 0x200};
  if (colour < 1 || colour > 3 || !table) return 0;
  const WORD a = kAddress[colour - 1];
  if (!WriteRegister(0x5B, static_cast<BYTE>(a >> 8)) || !WriteRegister(0x5C, static_cast<BYTE>(a))) return 0;
  if (!WriteSRAM(a, reinterpret_cast<const BYTE*>(table), 512)) return 0;
  BYTE back[512];
  return ReadSRAM(a, back, sizeof back);
}

BOOL IImage::SetDefaultGamma() {
  WORD table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<WORD>(i * 256);
  BOOL ok = 1;
  // The call stands before ok so that one failed colour does not stop the others from being
  // loaded.
  for (int c = 1; c <= 3; ++c) ok = SetGammaTable(c, table) && ok;
  return ok;
}

DWORD IImage::CalcImageRawDataLen(DWORD pixels, INT depth) const {
  double f;
  if (depth == 1) f = 0.125;
  else if (depth >= 8 && depth <= 10) f = 1;
  else if (depth == 11 || depth == 16) f = 2;
  else if (depth == 48) f = 6;
  else f = 3;
  // Exact in double for every 32-bit pixel count; a product past 32 bits
  // saturates instead of converting out of range (or wrapping to a short
  // line that a buffer would then be sized by).
  const double bytes = static_cast<double>(pixels) * f;
  return bytes >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
}

// The doubled value is odd for a real distance, so 24 gives 49, while 0 stays 0.
void IImage::SetLineDifference(BYTE d) {
  m_byLineDifference = d;
  m_wDoubledLineDifference = d ? static_cast<WORD>(2 * d + 1) : 0;
}

// With a distance of 24 and an optical resolution of 2400, 600 dpi gives 24 / 4 = 6 lines, and
// 4800 dpi gives 48.
DWORD IImage::GetLineDifference(DWORD dpi) const {
  if (!m_dwStaggerFlag && m_byDepthCode != 24 && m_byDepthCode != 48) return 0;
  if (m_byLineDifference == 0 || dpi == 0) return 0;
  const DWORD optical = m_Shared.opticalResolution;
  const DWORD ratio = optical / dpi;
  if (ratio != 0) return m_byLineDifference / ratio;
  // Above the optical resolution the integer ratio is 0: use the real ratio
  // instead of dividing by zero.
  return static_cast<DWORD>(m_byLineDifference * static_cast<double>(dpi) / optical);
}

// ---------------------------------------------------------------------------
// CSensor

BOOL CSensor::SetTGTime(DWORD t) {
  BYTE code;
  switch (t) {
    case 1: code = 0; break;
    case 2: code = 1; break;
    case 4: code = 2; break;
    case 8: code = 3; break;
    default: return 0;
  }
  m_Shared.tgTime = t;
  return WriteRegister(0x1C, static_cast<BYTE>((Image(0x1C) & ~0x03) | code));
}

DWORD CSensor::GetTGTime() const { return 1u << (Image(0x1C) & 0x03); }

BOOL CSensor::SetTGMode(DWORD m) {
  if (m > 2) return 0;
  m_Shared.tgMode = m;
  return WriteRegister(0x17, static_cast<BYTE>((Image(0x17) & 0x3F) | (m << 6)));
}

BOOL CSensor::SetCKSEL(DWORD c) {
  if (c > 3) return 0;
  return WriteRegister(0x18, static_cast<BYTE>((Image(0x18) & ~0x03) | c));
}

BOOL CSensor::SetEXPDMY(BYTE n) { return WriteRegister(0x19, n); }

BOOL CSensor::SetSeparatedExposure(INT colour, WORD time) {
  if (colour < 0 || colour > 2) return 0;
  return WriteTwiRegister(static_cast<BYTE>(0x10 + 2 * colour), time);
}

BOOL CSensor::SetCCDDummyPixel(BYTE n) {
  m_Shared.ccdDummyPixels = n;
  return WriteRegister(0x34, n);
}

BOOL CSensor::SetTGPeriod(WORD p) {
  if (!WriteTwiRegister(0x38, p)) return 0;
  // Updated only after a good write, so the shared period stays the last one that was accepted.
  m_Shared.linePeriod = p;
  return 1;
}

BOOL CSensor::SetCISExposureTime(WORD r, WORD g, WORD b) {
  return WriteTwiRegister(0x10, r) && WriteTwiRegister(0x12, g) && WriteTwiRegister(0x14, b);
}

BOOL CSensor::SetThresHold(BYTE a, BYTE b) {
  BOOL ok = WriteRegister(0x2E, a);
  return WriteRegister(0x2F, b) && ok;
}

}  // namespace morx
