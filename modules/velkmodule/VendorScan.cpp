// The scan path: the host's record as the driver's request, the buffer
// sizes, the start sequence with the scan counter, whole-line reads, the
// stop and the gamma tables.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "CVendorImpl.h"

namespace velkmodule {

namespace {

// The transparency adapter's window starts 1045.5/300 inch to the left.
constexpr double kXpaOffset = 1045.5;

// A window edge, held at the top of its 16 bits.
uint16_t Edge(double v) { return v >= 65535.0 ? 65535 : v <= 0.0 ? 0 : uint16_t(v); }

// An unknown channel is not refused but falls back to green, the value ConvertParameters also uses
// for colour scans.
uint8_t DropoutFor(WORD channel) {
  switch (channel) {
    case Q_GREY_RED: return RT_DROPOUT_RED;
    case Q_GREY_GREEN: return RT_DROPOUT_GREEN;
    case Q_GREY_BLUE: return RT_DROPOUT_BLUE;
    case Q_GREY_NTSC: return RT_DROPOUT_LUMINANCE;
    default: return RT_DROPOUT_GREEN;
  }
}

// Bytes of one image line and its width in pixels, as the driver delivers
// them: packed bits for line art, 16-bit samples above 8 bits.
void LineSize(const RT_SCAN_PARAM& r, DWORD* bytesPerLine, DWORD* pixelWidth) {
  // Two edges both held at 0xFFFF give a width of 0. For a width of 2550, line art takes 319 bytes
  // and reports 2552 pixels, since the last byte is padded to 8. Grey takes 2550 bytes at 8 bits
  // and 5100 above that; colour takes 7650 at 8 bits and 15300 otherwise.
  const DWORD e = r.Right > r.Left ? DWORD(r.Right - r.Left) : 0;
  switch (r.Composition) {
    case RT_COMPOSITION_LINEART:
      *bytesPerLine = (e + 7) / 8;
      *pixelWidth = 8 * *bytesPerLine;
      return;
    case RT_COMPOSITION_GREY:
      *bytesPerLine = r.BitDepth > 8 ? 2 * e : e;
      *pixelWidth = e;
      return;
    default:
      *bytesPerLine = r.BitDepth == 8 ? 3 * e : 6 * e;
      *pixelWidth = e;
      return;
  }
}

}  // namespace

bool CVendorImpl::ConvertParameters(const SCANNER_PARAMETERS& p, const RT_SCAN_PARAM& base, RT_SCAN_PARAM* out,
                                    DWORD* preview) {
  // Built in a local and copied out only at the end. That is what leaves out and preview unchanged
  // on a refusal, and what lets SetScannerParameters pass the same record as base and out.
  RT_SCAN_PARAM r = base;
  const double x = p.wXResolution, y = p.wYResolution;
  r.XResolution = p.wXResolution;
  r.YResolution = p.wYResolution;
  const bool xpa = p.wScanMethod == Q_SCAN_METHOD_XPA_POSITIVE || p.wScanMethod == Q_SCAN_METHOD_XPA_NEGATIVE;
  // The offset is in 1/300 inch and applies to the left edge only; the top is the same for both
  // sources.
  const double o = xpa ? kXpaOffset : 0.0;
  // The host's fields are unsigned 32-bit; the arithmetic is in double and
  // every edge is cut toward zero from the already cut left and top.
  const double left = uint32_t(p.PixelLeft), top = uint32_t(p.PixelTop);
  const double width = uint32_t(p.PixelWidth), length = uint32_t(p.PixelLength);
  double l, t, rt, b;
  if (p.dwScanOptions & Q_PIXEL_COORDINATES) {
    // The host's values are already pixels, so only the adapter offset is scaled. At 600 dpi with
    // left 100 this gives 100 + 2091 = 2191; at 300 dpi 1145.5 is cut to 1145.
    l = std::trunc(left + o * x / 300.0);
    t = top;
    rt = l + width;
    b = t + length;
  } else {
    // Without pixel coordinates the host's values are in 1/300 inch, so left 100 at 600 dpi on the
    // adapter becomes 1145.5 * 2 = 2291.
    l = std::trunc((o + left) * x / 300.0);
    t = std::trunc(top * y / 300.0);
    // Starts from the cut left edge. At 150 dpi on the flatbed, left 101 is cut from 50.5 to 50,
    // and width 101 then gives 100.5, cut to 100; from the uncut left it would be 101.
    rt = std::trunc(l + x * width / 300.0);
    b = std::trunc(t + y * length / 300.0);
  }
  r.Left = Edge(l);
  r.Top = Edge(t);
  r.Right = Edge(rt);
  r.Bottom = Edge(b);
  // Matches exactly one mode; several modes combined are refused like an unknown one.
  switch (p.dwScanMode) {
    case Q_BW: r.Composition = RT_COMPOSITION_LINEART; break;
    case Q_GREYSCALE: r.Composition = RT_COMPOSITION_GREY; break;
    case Q_COLOR: r.Composition = RT_COMPOSITION_COLOUR; break;
    default: return false;
  }
  // One bit per channel is line art only: the driver would send a third of
  // the colour bytes the line size promises.
  if (p.dwScanMode != Q_BW && p.byBitsPerChannel == 1) return false;
  *preview = (p.dwScanOptions & Q_PREVIEW) ? 1 : 0;
  r.Dropout = p.dwScanMode == Q_COLOR ? RT_DROPOUT_GREEN : DropoutFor(p.wGreyChannel);
  switch (p.wScanMethod) {
    case Q_SCAN_METHOD_FLATBED: r.Source = RT_SOURCE_FLATBED; break;
    case Q_SCAN_METHOD_ADF: r.Source = RT_SOURCE_ADF; break;
    case Q_SCAN_METHOD_XPA_POSITIVE: r.Source = RT_SOURCE_XPA_POSITIVE; break;
    case Q_SCAN_METHOD_XPA_NEGATIVE: r.Source = RT_SOURCE_XPA_NEGATIVE; break;
    default: break;
  }
  r.BitDepth = p.byBitsPerChannel;
  // From here on the values are fixed, whatever the host's record or base holds.
  r.Length = sizeof r;
  r.Format = 1;
  r.Reserved9 = 0;
  r.Threshold = 0x80;
  r.Reserved11 = 0;
  r.Reserved24 = 0;
  r.Reserved25 = 0;
  r.Contrast = 0;
  r.Brightness = 0;
  r.Highlight = 0xFF;
  r.Shadow = 0;
  r.Gamma = 1000;
  r.GammaCurve = nullptr;
  *out = r;
  return true;
}

HRESULT CVendorImpl::SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err) {
  CHRESULT hr("zkvyVelk::SetScannerParameters", id, err, 0);
  if (!params || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  m_pLog->LogStruct(params);
  // Only stores the request; nothing reaches the driver until StartScan.
  if (!ConvertParameters(*params, m_ScanRequest, &m_ScanRequest, &m_dwPreview)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CVendorImpl::GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetBufferInfo", id, err, 0);
  if (!params || !info || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // The converted request stays local, so asking for sizes does not change what StartScan will
  // scan. The preview flag is shared, though: StartScan uses the one from whichever conversion
  // succeeded last.
  RT_SCAN_PARAM r{};
  if (!ConvertParameters(*params, m_ScanRequest, &r, &m_dwPreview)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  RT_SCAN_IMAGE image{};
  image.Length = sizeof image;
  image.Composition = r.Composition;
  image.BitDepth = r.BitDepth;
  image.XResolution = r.XResolution;
  image.YResolution = r.YResolution;
  image.Left = r.Left;
  image.Top = r.Top;
  image.Right = r.Right;
  image.Bottom = r.Bottom;
  RT_READ_BUFFER sizes{};
  // The length pointer carries a whole RT_READ_BUFFER back here, not a single DWORD, hence the
  // cast.
  if (Flow(RT_OP_CALCULATE_IMAGE_SIZE, &image, reinterpret_cast<DWORD*>(&sizes), nullptr, true) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  DWORD bytesPerLine = 0, width = 0;
  LineSize(r, &bytesPerLine, &width);
  info->dwPixelWidth = width;
  // The height is the driver's own line count, while width and line size come from LineSize.
  info->dwPixelHeight = sizes.Lines2;
  info->dwBytesPerLine = bytesPerLine;
  // Both read methods depend on these two fields, so this method must succeed before the first
  // read. Calling it again restarts the count of lines left.
  m_dwLinesRemaining = sizes.Lines2;
  m_dwBytesPerLine = bytesPerLine;
  return hr;
}

HRESULT CVendorImpl::StartScan(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyVelk::StartScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // A copy, because Flow takes a writable pointer; m_ScanRequest stays as the host set it and can
  // start another scan.
  RT_SCAN_PARAM request = m_ScanRequest;
  const int window = Flow(RT_OP_SET_PARAM, &request);
  DWORD preview = m_dwPreview;
  Flow(RT_OP_ENABLE_PREVIEW, &preview);
  // A refused request starts nothing.
  if (window != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  // Sent before the start so that the host's lamp timer is not in force during the scan.
  // m_wSavedLampTimer keeps the host's minutes for the restore.
  WORD noTimer = 0;
  Flow(RT_OP_SET_LAMP_TIMER, &noTimer);
  if (Flow(RT_OP_START, nullptr) != RT_OK) {
    // Asked only after a failed start, to choose the error code: a nonzero low byte in the result
    // means calibration failed.
    const int calibration = Flow(RT_OP_IS_CALIB_ERROR, nullptr);
    *err = (calibration & 0xFF) ? QERR_CALIBRATION_FAILED : QERR_SCANNER_COMMUNICATION_FAILED;
    // No StopScan follows a failed start: give the lamp its timer back here.
    WORD timer = m_wSavedLampTimer;
    Flow(RT_OP_SET_LAMP_TIMER, &timer);
    return hr = E_FAIL;
  }
  // The scan counter at window offset 0, big-endian.
  BYTE counter[4] = {};
  if (Nvram(RT_OP_GET_NVRAM, 0, counter, 4) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  // Bytes 00 00 00 FF become 256 and go back as 00 00 01 00; a full counter wraps to 0.
  // GetNVRAMValue reads the same four bytes as variable 1.
  const DWORD n = ((DWORD{counter[0]} << 24) | (DWORD{counter[1]} << 16) | (DWORD{counter[2]} << 8) | counter[3]) + 1;
  counter[0] = BYTE(n >> 24);
  counter[1] = BYTE(n >> 16);
  counter[2] = BYTE(n >> 8);
  counter[3] = BYTE(n);
  if (Nvram(RT_OP_SET_NVRAM, 0, counter, 4) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CVendorImpl::ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err) {
  CHRESULT hr("zkvyVelk::ReadScan", id, err, 0);
  if (!buffer || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // Without a GetBufferInfo there is no line to read by.
  if (m_dwBytesPerLine == 0 || length % m_dwBytesPerLine != 0 ||
      uint64_t{length} > uint64_t{m_dwBytesPerLine} * m_dwLinesRemaining) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // One driver call per line. A length of 0 passes the checks and reads nothing.
  for (DWORD line = 0; line < length / m_dwBytesPerLine; ++line) {
    // Set again for every line, because the same variable gives the driver the length and takes
    // back its count.
    DWORD bytes = m_dwBytesPerLine;
    if (Flow(RT_OP_READ, buffer + size_t(line) * m_dwBytesPerLine, &bytes, &bytes) != RT_OK) {
      *err = QERR_SCANNER_COMMUNICATION_FAILED;
      return hr = E_FAIL;
    }
    // Counted down line by line, so after a failure in the middle the remainder still matches the
    // lines that were read.
    --m_dwLinesRemaining;
  }
  return hr;
}

HRESULT CVendorImpl::ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) {
  CHRESULT hr("zkvyVelk::ReadScanEx", id, err, 0);
  if (!buffer || !read || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  if (m_dwBytesPerLine == 0 || length % m_dwBytesPerLine != 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Asking for more than is left is the end of the page here, where ReadScan calls it an invalid
  // parameter. No partial read is made: with 100 lines left, a request for 101 delivers none. The
  // product is made in 64 bits so it cannot wrap.
  if (uint64_t{length} > uint64_t{m_dwBytesPerLine} * m_dwLinesRemaining) {
    *err = QERR_SCANNER_END_OF_PAGE;
    return hr = E_FAIL;
  }
  *read = 0;
  // The whole length goes to the driver in one call, unlike ReadScan, and the count it returns in
  // the same variable is what read reports.
  DWORD bytes = length;
  if (Flow(RT_OP_READ, buffer, &bytes, &bytes) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  m_dwLinesRemaining -= length / m_dwBytesPerLine;
  *read += bytes;
  return hr;
}

HRESULT CVendorImpl::StopScan(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyVelk::StopScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  BYTE park = 1;
  // The result is held back until the lamp timer has been restored, so a failed park does not
  // leave the timer at 0.
  const int parked = Flow(RT_OP_PARK, &park);
  WORD timer = m_wSavedLampTimer;
  Flow(RT_OP_SET_LAMP_TIMER, &timer);
  if (parked != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CVendorImpl::SetGammaTable(DWORD id, DWORD size, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err) {
  CHRESULT hr("zkvyVelk::SetGammaTable", id, err, 0);
  if (!r || !g || !b || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // The copies below take exactly 256 bytes from each channel, so no other size can be accepted.
  if (size != 256) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  auto* table = static_cast<RT_GAMMA_TABLE*>(std::malloc(sizeof(RT_GAMMA_TABLE)));
  if (!table) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  std::memcpy(table->Red, r, 256);
  std::memcpy(table->Green, g, 256);
  std::memcpy(table->Blue, b, 256);
  // A failure sets hr without returning, so the table is freed on both paths.
  if (Flow(RT_OP_SET_GAMMA_ZK, table) != RT_FW_OK) {
    *err = QERR_OUT_OF_MEMORY;
    hr = E_FAIL;
  }
  std::free(table);
  return hr;
}

}  // namespace velkmodule
