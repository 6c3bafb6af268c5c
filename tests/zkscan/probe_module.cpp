// A small device module for the scan tool's own tests: a grey and colour
// flatbed of 50 to 600 dpi on an A4 bed whose lines are a known pattern.
// Set through ZK_PROBE when the module opens, as "key=value,...":
//   record=PATH    appends one line per call that matters to the tests
//                  ("product N", "start", "read N", "stop", "close")
//   failAfter=N    reads fail with a communication error once N lines are out
//   endAfter=N     the page ends (device error 15) once N lines are out
//   readMicros=N   each read takes N microseconds on the one clock
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Quillon.h"
#include "zkclock.h"

namespace {

// A limit of -1 switches that fault off, because 0 is a usable limit: failAfter=0 fails the first
// read that asks for a line.
struct Settings {
  std::string record;
  long failAfter = -1, endAfter = -1, readMicros = 0;
};
Settings g_settings;
// Kept outside the scanner object so that an id can be set before OpenMacQuillon creates one.
WORD g_product = 0;

// Opens and closes the file around each line, so a test polling it sees the line while the tool is
// still running. Without a path, or when the file cannot be opened, the line is dropped.
void Record(const std::string& line) {
  if (g_settings.record.empty()) return;
  if (FILE* f = std::fopen(g_settings.record.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Starts again from the defaults, so nothing carries over from an earlier open. A comma always
// ends an item, so a record path cannot contain one; unknown keys are ignored.
void ReadSettings() {
  g_settings = Settings{};
  const char* text = std::getenv("ZK_PROBE");
  std::string s = text ? text : "";
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(at, end - at);
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "record") g_settings.record = value;
    else if (key == "failAfter") g_settings.failAfter = std::atol(value.c_str());
    else if (key == "endAfter") g_settings.endAfter = std::atol(value.c_str());
    else if (key == "readMicros") g_settings.readMicros = std::atol(value.c_str());
    at = end + 1;
  }
}

// Pixel value of sample x of line y: the tests recompute it.
BYTE Sample(DWORD x, DWORD y) { return BYTE((x * 7 + y * 3) & 0xFF); }

// GetBufferInfo must come before the reads, since it stores the line size and page height they
// work with. SetScannerParameters only checks its values and keeps none.
class ProbeScanner final : public IScanner {
 public:
  HRESULT OpenScannerSession(const wchar_t*, DWORD, DWORD* id, DWORD* err) override {
    *id = 0x5EED;
    *err = 0;
    return S_OK;
  }
  HRESULT CloseScannerSession(DWORD, DWORD* err) override {
    *err = 0;
    Record("close");
    return S_OK;
  }
  HRESULT LockScanner(DWORD, WORD, DWORD, DWORD* err) override { return Ok(err); }
  HRESULT UnlockScanner(DWORD, DWORD* err) override { return Ok(err); }
  HRESULT GetLampStatus(DWORD, BYTE* on, DWORD* err) override {
    *on = 1;
    return Ok(err);
  }
  HRESULT LampOn(DWORD, DWORD* err) override { return Ok(err); }
  HRESULT LampOff(DWORD, DWORD* err) override { return Ok(err); }
  HRESULT GetScannerCapabilities(DWORD, SCANNER_CAPABILITIES* c, DWORD* err) override {
    *c = SCANNER_CAPABILITIES{};
    std::strcpy(c->szModelNumber, "probe");
    c->Resolutions = {600, 600, 600, 50};
    // In units of 1/300 inch, as GetBufferInfo assumes: the full bed at 600 dpi is 5100 x 7016
    // pixels.
    c->Sizes = {2550, 30, 3508, 30};  // 8.5 x 11.69 in
    c->dwScanModes = Q_COLOR | Q_GREYSCALE;
    c->wGreyChannels = Q_GREY_NTSC;
    c->Depths.byColorBitsPerPixel[0] = 8;
    c->Depths.byGreyBitsPerPixel[0] = 8;
    return Ok(err);
  }
  // Divisions round down: 354 x 236 units at 100 dpi give 118 x 78 pixels, and a colour line of
  // 354 bytes without padding.
  HRESULT GetBufferInfo(DWORD, const SCANNER_PARAMETERS* p, BUFFER_INFO* b, DWORD* err) override {
    b->dwPixelWidth = DWORD(p->PixelWidth) * p->wXResolution / 300;
    b->dwPixelHeight = DWORD(p->PixelLength) * p->wYResolution / 300;
    b->dwBytesPerLine = b->dwPixelWidth * (p->dwScanMode == Q_COLOR ? 3 : 1);
    info_ = *b;
    return Ok(err);
  }
  HRESULT InitializeScanner(DWORD, DWORD* err) override { return Ok(err); }
  HRESULT ResetScanner(DWORD, DWORD* err) override { return Ok(err); }
  HRESULT SetScannerParameters(DWORD, const SCANNER_PARAMETERS* p, DWORD* err) override {
    *err = 0;
    if (p->PixelLeft < 0 || p->PixelTop < 0 || p->PixelWidth <= 0 || p->PixelLength <= 0 ||
        p->PixelLeft + p->PixelWidth > 2550 || p->PixelTop + p->PixelLength > 3508 || p->wXResolution < 50 ||
        p->wXResolution > 600) {
      *err = QERR_INVALID_PARAMETER;
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT SetGammaTable(DWORD, DWORD, const BYTE*, const BYTE*, const BYTE*, DWORD* err) override { return Ok(err); }
  HRESULT StartScan(DWORD, DWORD* err) override {
    line_ = 0;
    Record("start");
    return Ok(err);
  }
  HRESULT StopScan(DWORD, DWORD* err) override {
    Record("stop");
    return Ok(err);
  }
  HRESULT ReadScan(DWORD, BYTE*, DWORD, DWORD* err) override {
    *err = QERR_INVALID_PARAMETER;
    return E_FAIL;
  }
  HRESULT ReadScanEx(DWORD, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) override {
    *read = 0;
    *err = 0;
    if (g_settings.readMicros > 0) zk::clock::sleepMicros(uint64_t(g_settings.readMicros));
    const DWORD bpl = info_.dwBytesPerLine;
    DWORD lines = bpl ? length / bpl : 0;
    // A read must be whole lines that fit in the rest of the page; one that overshoots is refused
    // outright, not shortened. Testing bpl first avoids a division by zero.
    if (!bpl || length % bpl || line_ + lines > info_.dwPixelHeight) {
      *err = QERR_SCANNER_END_OF_PAGE;
      return E_FAIL;
    }
    // The whole read is refused. With reads of 147 lines and failAfter=1000, six succeed (882
    // lines) and the seventh would reach 1029, so the count stays at 882.
    if (g_settings.failAfter >= 0 && line_ + lines > DWORD(g_settings.failAfter)) {
      Record("fail");
      *err = QERR_SCANNER_COMMUNICATION_FAILED;
      return E_FAIL;
    }
    bool end = false;
    if (g_settings.endAfter >= 0 && line_ + lines > DWORD(g_settings.endAfter)) {
      lines = DWORD(g_settings.endAfter) > line_ ? DWORD(g_settings.endAfter) - line_ : 0;
      end = true;
    }
    // Dividing x by the channel count gives all samples of a pixel the same value.
    const DWORD channels = info_.dwPixelWidth ? bpl / info_.dwPixelWidth : 1;
    for (DWORD y = 0; y < lines; ++y)
      for (DWORD x = 0; x < bpl; ++x) buffer[size_t(y) * bpl + x] = Sample(x / channels, line_ + y);
    line_ += lines;
    *read = lines * bpl;
    // Logs the running total, not the size of this read.
    Record("read " + std::to_string(line_));
    if (end) {
      *err = QERR_SCANNER_END_OF_PAGE;
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  static HRESULT Ok(DWORD* err) {
    *err = 0;
    return S_OK;
  }
  BUFFER_INFO info_{};
  // Lines delivered since StartScan, and so also the page row of the next line.
  DWORD line_ = 0;
};

ProbeScanner* g_scanner = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) WORD SetProductID(WORD id) {
  const WORD old = g_product;
  g_product = id;
  return old;
}

extern "C" __attribute__((visibility("default"))) int OpenMacQuillon(InterfaceTable* table) {
  // Must precede the first Record, which needs the path read here.
  ReadSettings();
  Record("product " + std::to_string(g_product));
  if (!g_scanner) g_scanner = new ProbeScanner();
  table->pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(g_scanner);
  return 1;
}

// Frees the scanner, so the pointer handed out through the table is dead afterwards. The product
// id survives for the next open.
extern "C" __attribute__((visibility("default"))) int CloseMacQuillon() {
  delete g_scanner;
  g_scanner = nullptr;
  return 1;
}
