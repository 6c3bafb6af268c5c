// The scan side of the scanner object: the host's window becomes lines cut
// from the image source of the chosen scan method; feeder pages end, the
// feeder's page stack steps, and progress is reported.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "CScanner.h"

namespace picturefeed {

namespace {

// Source lines are read in pieces of about this size, so a read never needs
// a temporary buffer much larger than this, whatever the host asks for.
constexpr size_t kReadChunkBytes = 1u << 20;

// Can return null; the caller must check before use.
FileSrc* SourceFor(SessionState* st, WORD method) {
  return method == 2 || method == 3 ? st->pXPA : method == 1 ? st->pADF : st->pFlatbed;
}

}  // namespace

DWORD CScanner::BitsPerPixel(DWORD mode, BYTE bits) {
  if (mode == Q_GREYSCALE && bits == 8) return 8;
  if (mode == Q_GREYSCALE && bits == 16) return 16;
  if (mode == Q_BW && bits == 1) return 1;
  if (mode == Q_COLOR && bits == 8) return 24;
  if (mode == Q_COLOR && bits == 16) return 48;
  return 0;
}

// Works out the pixel size and line length of a requested window. On failure info is left
// untouched, which SetScannerParameters relies on when it passes a zeroed record.
HRESULT CScanner::GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetBufferInfo", id, err, 0);
  if (!params || !info || !err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const SCANNER_PARAMETERS p = *params;
  const DWORD bpp = BitsPerPixel(p.dwScanMode, p.byBitsPerChannel);
  if (bpp == 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  uint64_t width = uint32_t(p.PixelWidth), height = uint32_t(p.PixelLength);
  if (!(p.dwScanOptions & Q_PIXEL_COORDINATES)) {
    // Without pixel coordinates, sizes are in units of 1/300: a width of 2550 at resolution 600
    // becomes 5100 pixels. Multiplying first keeps the precision, and 64 bits hold the product.
    width = width * p.wXResolution / 300;
    height = height * p.wYResolution / 300;
  }
  // Lines are not padded and count whole bytes only: 2550 pixels at 1 bit give 318 bytes.
  const uint64_t bytesPerLine = uint64_t(bpp) * width / 8;
  // A window no 32-bit record can describe (negative or huge sizes).
  if (p.PixelWidth < 0 || p.PixelLength < 0 || width > UINT32_MAX || height > UINT32_MAX ||
      bytesPerLine > UINT32_MAX) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  info->dwPixelWidth = DWORD(width);
  info->dwPixelHeight = DWORD(height);
  info->dwBytesPerLine = DWORD(bytesPerLine);
  m_pLog->LogStruct(info);
  return hr = S_OK;
}

HRESULT CScanner::SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err) {
  CHRESULT hr("bmp_quillon::SetScannerParameters", id, err, 0);
  if (!params || !err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  m_pLog->LogStruct(params);
  // Stored before the checks: later reads use what the host asked for.
  st->parameters = *params;
  BUFFER_INFO info{};
  HRESULT rc = GetBufferInfo(id, params, &info, err);
  // Stored even on failure. The line length is then 0, which makes ReadScanEx refuse to read until
  // valid parameters arrive.
  st->bufferInfo = info;
  if (FAILED(rc)) return hr = rc;

  const SCANNER_PARAMETERS p = *params;
  auto refuse = [&]() -> HRESULT {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  };
  if (!(p.dwScanMode & st->flatbedCaps.dwScanModes)) return refuse();

  QUILLON_RESOLUTIONS res{};
  QUILLON_DEPTHS depths{};
  switch (p.wScanMethod) {
    case 0:
      res = st->flatbedCaps.Resolutions;
      depths = st->flatbedCaps.Depths;
      break;
    case 1:
      if (!st->pADF) return refuse();
      // ReadScanEx ends a feeder page at this many delivered lines.
      st->adfPageLength = DWORD(st->pADF->Height());
      res = st->trayBlock.Resolutions;
      depths = st->trayBlock.Depths;
      break;
    case 2:
    case 3:
      res = st->xpaCaps.Resolutions;
      depths = st->xpaCaps.Depths;
      break;
    default:
      // Other methods skip the depth and resolution checks; SourceFor serves them from the
      // flatbed.
      return hr = S_OK;
  }
  // ReadScanEx copies source bytes without converting or scaling them, so depth and resolution
  // must match the source exactly.
  if (p.dwScanMode == Q_COLOR && p.byBitsPerChannel != depths.byColorBitsPerPixel[0]) return refuse();
  if (p.dwScanMode == Q_GREYSCALE && p.byBitsPerChannel != depths.byGreyBitsPerPixel[0]) return refuse();
  if (p.dwScanMode == Q_BW && p.byBitsPerChannel != 1) return refuse();
  if (p.wXResolution != res.wMaxXResolution || p.wYResolution != res.wMaxYResolution) return refuse();
  return hr = S_OK;
}

HRESULT CScanner::StartScan(DWORD id, DWORD* err) {
  CHRESULT hr("bmp_quillon::StartScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const SCANNER_PARAMETERS p = st->parameters;
  st->nextSourceLine = DWORD(uint64_t(p.wYResolution) * uint32_t(p.PixelTop) / 300);
  SendEvent(st, Q_EVENT_LAMP_WARMUP, 0, err);
  SendEvent(st, Q_EVENT_CALIBRATION, 0, err);
  // Zero makes the next read announce the scan and restarts the feeder's page count.
  st->linesDelivered = 0;
  return hr = S_OK;
}

HRESULT CScanner::ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err) {
  CHRESULT hr("bmp_quillon::ReadScan", id, err, 0);
  if (!buffer || !err) return hr = E_POINTER;
  DWORD read = 0;
  // The byte count is dropped here, so a host that needs the length of a short last block must
  // call ReadScanEx.
  return hr = ReadScanEx(id, buffer, length, &read, err);
}

HRESULT CScanner::ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) {
  CHRESULT hr("bmp_quillon::ReadScanEx", id, err, 0);
  if (!buffer || !read || !err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  *read = 0;
  // A failed first read leaves the count at 0, so the event is sent again on the next try.
  if (st->linesDelivered == 0) SendEvent(st, Q_EVENT_SCAN, 0, err);

  const SCANNER_PARAMETERS p = st->parameters;
  FileSrc* src = SourceFor(st, p.wScanMethod);
  auto refuse = [&]() -> HRESULT {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  };
  if (!src) return refuse();
  const size_t sourceLine = size_t(std::max(0, src->ActualBytesPerLine()));
  const size_t outputLine = st->bufferInfo.dwBytesPerLine;
  // Only whole lines can be requested. The zero test comes first because it guards the division.
  if (outputLine == 0 || length % outputLine != 0) return refuse();

  // The window must lie inside the source line, and the rows a read delivers
  // must be as wide as the source says (planar files are not).
  const uint64_t x = uint64_t(p.wXResolution) * uint32_t(p.PixelLeft) / 300;
  // Byte offset of the window in a source line: a left edge of 150 at resolution 200 is pixel 100,
  // or byte 300 in 24-bit colour. Line art starts on the byte that holds the pixel.
  uint64_t left = 0;
  if (p.dwScanMode == Q_COLOR || p.dwScanMode == Q_GREYSCALE)
    left = x * (BitsPerPixel(p.dwScanMode, p.byBitsPerChannel) / 8);
  else if (p.dwScanMode == Q_BW)
    left = x / 8;
  if (src->IsPlanar() || p.PixelLeft < 0 || left + outputLine > sourceLine) return refuse();

  DWORD lines = DWORD(length / outputLine);
  bool pageEnd = false;
  // With 1000 lines on the page and 960 delivered, a request for 64 is cut to 40 and flagged as
  // page end. A request that ends exactly on the last line is not flagged; the read after it gets
  // 0 lines and fails with end of page.
  if (p.wScanMethod == 1 && uint64_t(st->linesDelivered) + lines > st->adfPageLength) {
    lines = st->adfPageLength > st->linesDelivered ? st->adfPageLength - st->linesDelivered : 0;
    pageEnd = true;
  }

  // Read in pieces into a bounded temporary buffer and cut the window out.
  bool ok = lines > 0 && uint64_t(st->nextSourceLine) + lines <= uint64_t(std::max(0, src->Height()));
  // Zero lines, or a range running past the image, fail as a whole; no partial block is delivered.
  if (ok) {
    // At least one line, however wide: 3000-byte source lines give pieces of 349 lines.
    const DWORD chunk = DWORD(std::max<size_t>(1, std::min<size_t>(lines, kReadChunkBytes / std::max<size_t>(sourceLine, 1))));
    std::unique_ptr<uint8_t[]> temp(new (std::nothrow) uint8_t[size_t(chunk) * sourceLine]);
    ok = temp != nullptr;
    for (DWORD done = 0; ok && done < lines;) {
      const DWORD n = std::min(chunk, lines - done);
      ok = src->ReadLines(temp.get(), int(st->nextSourceLine + done), int(n)) != 0;
      for (DWORD i = 0; ok && i < n; ++i)
        std::memcpy(buffer + size_t(done + i) * outputLine, temp.get() + size_t(i) * sourceLine + left, outputLine);
      done += n;
    }
  }
  HRESULT result = S_OK;
  if (ok) {
    // Moved only after every piece has been read, so a failed read leaves the position where it
    // was, though the host's buffer may already hold some lines.
    st->nextSourceLine += lines;
    st->linesDelivered += lines;
    const size_t delivered = size_t(lines) * outputLine;
    *read = pageEnd ? DWORD(delivered) : length;
    // Dropout works on 8-bit RGB pixels; grey and line-art data are left alone.
    if (st->pDropout && st->pDropout->GetColors() && p.dwScanMode == Q_COLOR && p.byBitsPerChannel == 8)
      st->pDropout->ApplyDropoutLUT(DWORD(delivered), buffer);
  } else {
    // Running out of lines, a failed allocation and a source error all reach the host as end of
    // page; the source's own message goes to the log.
    if (!src->LastError().empty()) m_pLog->LogString(0x80000000u, src->LastError().c_str());
    *err = QERR_SCANNER_END_OF_PAGE;
    *read = 0;  // a failed read reports no bytes, page end or not
    result = E_FAIL;
  }
  // The call fails although the buffer holds valid lines; read tells the host how many bytes to
  // keep.
  if (ok && pageEnd) {
    *err = QERR_SCANNER_END_OF_PAGE;
    result = E_FAIL;
  }
  const int height = src->Height();
  // Measured against the full image height, not the window: 500 lines of a 2000-line image give
  // 25, even if the window ends there.
  const DWORD percent = height > 0 ? DWORD(uint64_t(st->linesDelivered) * 100 / uint32_t(height)) : 0;
  SendEvent(st, Q_EVENT_PERCENT_COMPLETE, percent, err);
  return hr = result;
}

HRESULT CScanner::StopScan(DWORD id, DWORD* err) {
  CHRESULT hr("bmp_quillon::StopScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (st->parameters.wScanMethod != 1) return hr = S_OK;
  // Taken before the count is lowered, so the last remaining copy still reports ready. A
  // multi-page stack replaces this value below.
  st->adfReady = st->copiesRemaining != 0;
  auto* tiff = st->adfMultiPage ? dynamic_cast<TIFFFile*>(st->pADF) : nullptr;
  if (tiff) {
    // The count holds repeats still owed. With copiesPerPage at 1, the stop after a page's first
    // scan keeps the page and lowers the count to 0; the next stop moves on and reloads it.
    if (st->copiesRemaining == 0) {
      ++st->adfPageIndex;
      st->copiesRemaining = st->copiesPerPage;
    } else {
      --st->copiesRemaining;
    }
    m_pLog->LogPrintf("ADF stack: duplicate=%d, multipage=%d", int(st->copiesRemaining), int(st->adfPageIndex));
    cTiffLibrary* reader = tiff->Reader();
    // Selects the page for the next scan, and the feeder turns not ready once that fails, as it
    // does past the last page. The bound keeps the index from turning negative in the 16-bit cast.
    st->adfReady = reader && st->adfPageIndex <= 0x7FFF && reader->GetSubfile(int16_t(st->adfPageIndex)) == kTiffOK;
  } else {
    m_pLog->LogPrintf("ADF stack: duplicate=%d", int(st->copiesRemaining));
    if (st->copiesRemaining) --st->copiesRemaining;
  }
  return hr = S_OK;
}

}  // namespace picturefeed
