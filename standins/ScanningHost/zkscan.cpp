// zkscan: the scanning host's command-line tool.
//
//   zkscan -m BUNDLE --list
//       lists the module's interfaces by slot, opens a session, shows the
//       capability records and closes.
//   zkscan -m BUNDLE [options] -o FILE
//       scans to a picture file.
//
// It drives the interface as a host does: capabilities first, then the
// parameters, buffer information, start, reads of whole lines, stop.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "ScanningHost.h"
#include "zkprefs.h"

namespace {

constexpr char kRegistryDomain[] = "com.zk.brevix.registry";

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zkscan -m BUNDLE [--list]\n"
               "       zkscan -m BUNDLE [--source flatbed|transparency|negative|feeder]\n"
               "              [--mode lineart|grey|colour] [--depth 1|8|16] [--resolution DPI]\n"
               "              [-l MM] [-t MM] [-x MM] [-y MM] [-o FILE] [--format png|pnm|tiff]\n"
               "              [--progress|--no-progress] [--batch-count N] [--dropout R,G,B[:LEVEL]]...\n"
               "              [--flatbed-file F] [--transparency-file F] [--feeder-file F]\n"
               "              [--set-source F] [--set-transparency F] [--set-feeder F]\n"
               "\n"
               "  --flatbed-file, --transparency-file, --feeder-file  put F where the file-backed\n"
               "      module looks for its images (its default names in a private working folder)\n"
               "  --set-source, --set-transparency, --set-feeder  store F as the module's fallback\n"
               "      images (preference values BMPSRC, BMPTMA, BMPADF)\n");
}

struct Options {
  std::string bundle, output = "scan.png", format;
  std::string source = "flatbed", mode;
  int depth = 0, resolution = 0, batchCount = 1000;
  double left = 0, top = 0, width = -1, height = -1;  // mm; -1 = whole area
  bool list = false;
  int progress = -1;  // -1: when the error output is a terminal
  std::vector<std::pair<std::string, std::string>> files;  // default name, path
  std::vector<QUILLON_RGB> dropColours;
  std::vector<WORD> dropLevels;
};

bool ParseDouble(const char* s, double* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtod(s, &end);
  return end != s && *end == 0 && errno == 0 && std::isfinite(*v) && *v >= 0;
}

bool ParseInt(const char* s, int* v) {
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(s, &end, 10);
  if (end == s || *end != 0 || errno != 0 || x < 0 || x > 1000000) return false;
  *v = int(x);
  return true;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

const char* ErrorName(DWORD e) {
  switch (e) {
    case QERR_NONE: return "no error";
    case QERR_INVALID_SESSION: return "invalid session";
    case QERR_INVALID_PARAMETER: return "invalid parameter";
    case QERR_OUT_OF_MEMORY: return "out of memory";
    case QERR_SCANNER_END_OF_PAGE: return "end of page";
    default: return "device error";
  }
}

int Fail(const char* what, HRESULT hr, DWORD err) {
  std::fprintf(stderr, "zkscan: %s failed: 0x%08X, %s (%u)\n", what, unsigned(hr), ErrorName(err), unsigned(err));
  return 1;
}

void PrintDepths(const QUILLON_DEPTHS& d) {
  std::printf("  colour bits:");
  for (int i = 0; i < 8 && d.byColorBitsPerPixel[i]; ++i) std::printf(" %u", d.byColorBitsPerPixel[i]);
  std::printf("\n  grey bits:");
  for (int i = 0; i < 8 && d.byGreyBitsPerPixel[i]; ++i) std::printf(" %u", d.byGreyBitsPerPixel[i]);
  std::printf("\n");
}

void PrintArea(const char* name, const QUILLON_RESOLUTIONS& r, const QUILLON_SIZES& s, DWORD modes) {
  std::printf("%s: optical %u dpi, x %u, y %u, min %u; width %u..%u, height %u..%u (1/300 in); modes 0x%x\n",
              name, r.wOpticalResolution, r.wMaxXResolution, r.wMaxYResolution, r.wMinResolution, s.dwMinWidth,
              s.dwMaxWidth, s.dwMinHeight, s.dwMaxHeight, unsigned(modes));
}

int List(zkhost::Module& m) {
  std::printf("interfaces:\n");
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    if (!m.Table().pInterface[slot]) continue;
    std::printf("  slot %2d  %s\n", slot, zkhost::SlotName(slot)[0] ? zkhost::SlotName(slot) : "(unknown)");
  }
  IScanner* scanner = m.Scanner();
  if (!scanner) {
    std::fprintf(stderr, "zkscan: the module offers no IScanner\n");
    return 1;
  }
  zkhost::Session session(scanner);
  std::printf("session: 0x%08X, result 0x%08X, error %u\n", unsigned(session.id()), unsigned(session.result()),
              unsigned(session.error()));
  if (session.id() == 0) return 1;
  SCANNER_CAPABILITIES caps{};
  DWORD err = 0;
  HRESULT hr = scanner->GetScannerCapabilities(session.id(), &caps, &err);
  if (hr == S_OK) {
    std::printf("flatbed model \"%.16s\"\n", caps.szModelNumber);
    PrintArea("flatbed", caps.Resolutions, caps.Sizes, caps.dwScanModes);
    PrintDepths(caps.Depths);
  } else {
    std::printf("flatbed capabilities: 0x%08X, error %u\n", unsigned(hr), unsigned(err));
  }
  if (auto* xpa = m.Get<IXPA>(SLOT_IXPA)) {
    XPA_CAPABILITIES x{};
    if (xpa->GetXPACapabilities(session.id(), &x, &err) == S_OK && x.Resolutions.wMaxXResolution) {
      std::printf("transparency adapter: has %u, model \"%.17s\"\n", x.Model.bHas, x.Model.szModelNumber);
      PrintArea("transparency", x.Resolutions, x.Sizes, x.dwScanModes);
    }
  }
  if (auto* adf = m.Get<IADF2>(SLOT_IADF2)) {
    ADF2_CAPABILITIES a{};
    if (adf->GetADF2Capabilities(session.id(), &a, &err) == S_OK)
      std::printf("document feeder: has %u, model \"%.17s\"\n", a.Model.bHas, a.Model.szModelNumber);
  }
  return session.Close() == S_OK ? 0 : 1;
}

// Progress on a terminal, from the module's percentage events.
class Progress : public zkhost::EventRecorder {
 public:
  explicit Progress(bool show) : show_(show) {}
  void OnEvent(QUILLON_EVENT event, DWORD value) override {
    if (event == Q_EVENT_PERCENT_COMPLETE) Draw(std::min<DWORD>(value, 100));
    events.clear();
  }
  void Draw(DWORD percent) {
    if (!show_ || percent == last_) return;
    last_ = percent;
    char bar[41];
    const int filled = int(percent * 40 / 100);
    for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
    bar[40] = 0;
    std::fprintf(stderr, "\r%s [%s] %3u%%", label_.c_str(), bar, unsigned(percent));
    std::fflush(stderr);
  }
  void Start(const std::string& label) {
    label_ = label;
    last_ = 101;
    Draw(0);
  }
  void Finish() {
    if (show_) std::fprintf(stderr, "\n");
  }

 private:
  bool show_;
  DWORD last_ = 101;
  std::string label_;
};

std::string PageName(const std::string& pattern, int page, bool many) {
  if (!many) return pattern;
  // The first "%d" becomes the page number; the name is never used as a
  // format, so other '%' sequences in it stay as they are.
  if (const auto at = pattern.find("%d"); at != std::string::npos)
    return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
  const auto dot = pattern.find_last_of('.');
  const auto slash = pattern.find_last_of('/');
  const std::string n = "-" + std::to_string(page);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return pattern + n;
  return pattern.substr(0, dot) + n + pattern.substr(dot);
}

int Scan(zkhost::Module& m, const Options& o) {
  IScanner* scanner = m.Scanner();
  if (!scanner) {
    std::fprintf(stderr, "zkscan: the module offers no IScanner\n");
    return 1;
  }
  const WORD method = o.source == "feeder" ? 1 : o.source == "transparency" ? 2 : o.source == "negative" ? 3 : 0;
  zkhost::Session session(scanner);
  if (!session.ok()) return Fail("OpenScannerSession", session.result(), session.error());
  const DWORD id = session.id();
  DWORD err = 0;

  // Capabilities first: the module checks every request against them.
  SCANNER_CAPABILITIES caps{};
  HRESULT hr = scanner->GetScannerCapabilities(id, &caps, &err);
  if (hr != S_OK) return Fail("GetScannerCapabilities", hr, err);
  QUILLON_RESOLUTIONS res = caps.Resolutions;
  QUILLON_SIZES sizes = caps.Sizes;
  DWORD modes = caps.dwScanModes;
  QUILLON_DEPTHS depths = caps.Depths;
  WORD greyChannels = caps.wGreyChannels;
  DWORD pageLines = 0;
  if (method == 2 || method == 3) {
    auto* xpa = m.Get<IXPA>(SLOT_IXPA);
    XPA_CAPABILITIES x{};
    if (!xpa || (hr = xpa->GetXPACapabilities(id, &x, &err)) != S_OK) return Fail("GetXPACapabilities", hr, err);
    if (!x.Resolutions.wMaxXResolution) {
      std::fprintf(stderr, "zkscan: no transparency image\n");
      return 1;
    }
    res = x.Resolutions;
    sizes = x.Sizes;
    modes = x.dwScanModes;
    depths = x.Depths;
    greyChannels = x.wGreyChannels;
  } else if (method == 1) {
    auto* adf = m.Get<IADF4>(SLOT_IADF4);
    ADF_INTRAY_CAPABILITIES tray{};
    if (!adf || (hr = adf->GetADFInputTrayCapabilities(id, 0, &tray, &err)) != S_OK)
      return Fail("GetADFInputTrayCapabilities", hr, err);
    auto* rc = m.Get<IResCCD>(SLOT_IRESCCD);
    RESCCD_CAPABILITIES r{};
    if (!rc || (hr = rc->GetResCCDCapabilities(id, 1, &r, &err)) != S_OK)
      return Fail("GetResCCDCapabilities", hr, err);
    res.wOpticalResolution = res.wMaxXResolution = r.Discrete[0].wXResolution;
    res.wMaxYResolution = r.Discrete[0].wYResolution;
    if (tray.Resolutions.wMaxXResolution) {
      // A feeder that describes itself.
      res = tray.Resolutions;
      sizes = tray.SensorSizes;
      modes = tray.dwScanModes;
      depths = tray.Depths;
      greyChannels = tray.wGreyChannels;
    }
  }

  // Mode and depth: what was asked for, else the best the source offers.
  DWORD mode = 0;
  if (o.mode == "colour" || o.mode == "color") mode = Q_COLOR;
  else if (o.mode == "grey" || o.mode == "gray") mode = Q_GREYSCALE;
  else if (o.mode == "lineart") mode = Q_BW;
  else mode = (modes & Q_COLOR) ? Q_COLOR : (modes & Q_GREYSCALE) ? Q_GREYSCALE : Q_BW;
  int depth = o.depth;
  if (!depth) depth = mode == Q_BW ? 1 : mode == Q_COLOR ? (depths.byColorBitsPerPixel[0] ? depths.byColorBitsPerPixel[0] : 8)
                                                          : (depths.byGreyBitsPerPixel[0] ? depths.byGreyBitsPerPixel[0] : 8);
  const int xres = o.resolution ? o.resolution : res.wMaxXResolution;
  const int yres = o.resolution ? o.resolution : res.wMaxYResolution;

  const auto units = [](double mm) { return INT(std::lround(mm * 300.0 / 25.4)); };
  SCANNER_PARAMETERS p{};
  p.PixelLeft = units(o.left);
  p.PixelTop = units(o.top);
  p.PixelWidth = o.width >= 0 ? units(o.width) : INT(sizes.dwMaxWidth) - p.PixelLeft;
  p.PixelLength = o.height >= 0 ? units(o.height) : INT(sizes.dwMaxHeight) - p.PixelTop;
  p.dwScanMode = mode;
  p.byBitsPerChannel = BYTE(depth);
  p.wXResolution = WORD(xres);
  p.wYResolution = WORD(yres);
  // Grey from a channel the source offers: the NTSC mix where there is one,
  // else green, red or blue; a source that names none gets the mix.
  p.wGreyChannel = Q_GREY_NTSC;
  for (WORD c : {WORD(Q_GREY_NTSC), WORD(Q_GREY_GREEN), WORD(Q_GREY_RED), WORD(Q_GREY_BLUE)}) {
    if (greyChannels & c) {
      p.wGreyChannel = c;
      break;
    }
  }
  p.wScanMethod = method;

  if (!o.dropColours.empty()) {
    auto* drop = m.Get<IColorDropout>(SLOT_ICOLORDROPOUT);
    if (!drop) {
      std::fprintf(stderr, "zkscan: the module has no colour dropout\n");
      return 1;
    }
    hr = drop->ColorDropout(id, WORD(o.dropColours.size()), o.dropLevels.data(), o.dropColours.data(), &err);
    if (hr != S_OK) return Fail("ColorDropout", hr, err);
  }

  Progress progress(o.progress == 1 || (o.progress == -1 && ::isatty(2)));
  if (auto* events = m.Get<IEventNotify>(SLOT_IEVENTNOTIFY))
    events->SubscribeDriverEvents(id, &progress, Q_EVENT_PERCENT_COMPLETE, &err);

  zkimg::OutputFormat format = zkimg::OutputFormat::PNG;
  std::string fmt = o.format;
  if (fmt.empty()) {
    const auto dot = o.output.find_last_of('.');
    fmt = dot == std::string::npos ? "png" : o.output.substr(dot + 1);
  }
  if (fmt == "pnm" || fmt == "pbm" || fmt == "pgm" || fmt == "ppm") format = zkimg::OutputFormat::PNM;
  else if (fmt == "tif" || fmt == "tiff") format = zkimg::OutputFormat::TIFF;
  else if (fmt != "png") {
    std::fprintf(stderr, "zkscan: unknown format %s\n", fmt.c_str());
    return 2;
  }

  int pages = 0;
  for (;;) {
    if (method == 1) {
      auto* adf = m.Get<IADF4>(SLOT_IADF4);
      BYTE ready = 0;
      if (adf->ADFIsReady(id, &ready, &err) != S_OK || !ready || pages >= o.batchCount) break;
      if (o.height < 0) {
        adf->ADF2PaperFeed(id, &pageLines, &err);
        p.PixelLength = INT(uint64_t(pageLines) * 300 / std::max(1, yres)) - p.PixelTop;
      }
    } else if (pages == 1) {
      break;
    }
    hr = scanner->SetScannerParameters(id, &p, &err);
    if (hr != S_OK) return Fail("SetScannerParameters", hr, err);
    BUFFER_INFO info{};
    hr = scanner->GetBufferInfo(id, &p, &info, &err);
    if (hr != S_OK) return Fail("GetBufferInfo", hr, err);
    if (info.dwBytesPerLine == 0 || info.dwPixelHeight == 0) {
      std::fprintf(stderr, "zkscan: empty scan area\n");
      return 1;
    }
    hr = scanner->StartScan(id, &err);
    if (hr != S_OK) return Fail("StartScan", hr, err);

    const std::string name = PageName(o.output, pages + 1, method == 1);
    progress.Start(name);
    zkimg::Picture pic;
    pic.channels = mode == Q_COLOR ? 3 : 1;
    pic.depth = mode == Q_BW ? 1 : depth;
    pic.width = mode == Q_BW ? info.dwBytesPerLine * 8 : info.dwPixelWidth;
    pic.xdpi = DWORD(xres);
    pic.ydpi = DWORD(yres);
    const DWORD linesPerRead = std::max<DWORD>(1, (1u << 20) / info.dwBytesPerLine);
    std::vector<uint8_t> buffer(size_t(linesPerRead) * info.dwBytesPerLine);
    DWORD got = 0;
    bool ended = false;
    while (got < info.dwPixelHeight && !ended) {
      const DWORD want = std::min(linesPerRead, info.dwPixelHeight - got);
      DWORD read = 0;
      hr = scanner->ReadScanEx(id, buffer.data(), want * info.dwBytesPerLine, &read, &err);
      if (hr != S_OK && err != QERR_SCANNER_END_OF_PAGE) {
        progress.Finish();
        return Fail("ReadScanEx", hr, err);
      }
      const DWORD lines = read / info.dwBytesPerLine;
      pic.rows.insert(pic.rows.end(), buffer.begin(), buffer.begin() + size_t(lines) * info.dwBytesPerLine);
      got += lines;
      ended = hr != S_OK;
    }
    scanner->StopScan(id, &err);
    progress.Finish();
    pic.height = got;
    if (got == 0) {
      std::fprintf(stderr, "zkscan: no lines were delivered\n");
      return 1;
    }
    std::string error;
    if (!zkimg::WritePicture(name, format, pic, &error)) {
      std::fprintf(stderr, "zkscan: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s: %u x %u, %d bit%s %s\n", name.c_str(), pic.width, pic.height, pic.depth * pic.channels,
                pic.depth * pic.channels == 1 ? "" : "s", mode == Q_COLOR ? "colour" : mode == Q_GREYSCALE ? "grey" : "line art");
    ++pages;
    if (method != 1) break;
  }
  if (pages == 0) {
    std::fprintf(stderr, "zkscan: the feeder has no page\n");
    return 1;
  }
  return session.Close() == S_OK ? 0 : 1;
}

// The private working folder of PlaceFiles, removed when the tool ends.
struct WorkFolder {
  std::string dir;
  std::vector<std::string> links;
  ~WorkFolder() {
    for (const auto& l : links) ::unlink(l.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};
WorkFolder g_work;

// Puts the given images under the module's default names in a private
// folder and makes it the working directory.
bool PlaceFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.empty()) return true;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zkscan-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("zkscan: mkdtemp");
    return false;
  }
  g_work.dir = dir;
  for (const auto& [name, path] : files) {
    const std::string target = Absolute(path);
    if (!std::filesystem::exists(target)) {
      std::fprintf(stderr, "zkscan: no file %s\n", target.c_str());
      return false;
    }
    const std::string link = dir + "/" + name;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      std::perror("zkscan: symlink");
      return false;
    }
    g_work.links.push_back(link);
  }
  return ::chdir(dir.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string outputArg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](double* v) {
      if (!ParseDouble(value(), v)) {
        std::fprintf(stderr, "zkscan: bad value for %s\n", a.c_str());
        std::exit(2);
      }
    };
    auto integer = [&](int* v) {
      if (!ParseInt(value(), v)) {
        std::fprintf(stderr, "zkscan: bad value for %s\n", a.c_str());
        std::exit(2);
      }
    };
    if (a == "-m" || a == "--module") o.bundle = value();
    else if (a == "--list" || a == "-L") o.list = true;
    else if (a == "--source") o.source = value();
    else if (a == "--mode") o.mode = value();
    else if (a == "--depth") integer(&o.depth);
    else if (a == "--resolution") integer(&o.resolution);
    else if (a == "-l") number(&o.left);
    else if (a == "-t") number(&o.top);
    else if (a == "-x") number(&o.width);
    else if (a == "-y") number(&o.height);
    else if (a == "-o" || a == "--output") o.output = value();
    else if (a == "--format") o.format = value();
    else if (a == "--progress") o.progress = 1;
    else if (a == "--no-progress") o.progress = 0;
    else if (a == "--batch-count") integer(&o.batchCount);
    else if (a == "--flatbed-file") o.files.push_back({"\\tbmpsrc.bmp", value()});
    else if (a == "--transparency-file") o.files.push_back({"\\tbmptma.bmp", value()});
    else if (a == "--feeder-file") o.files.push_back({"\\tbmpadf.bmp", value()});
    else if (a == "--set-source" || a == "--set-transparency" || a == "--set-feeder") {
      const char* key = a == "--set-source" ? "BMPSRC" : a == "--set-transparency" ? "BMPTMA" : "BMPADF";
      const std::string path = Absolute(value());
      if (!zk::prefs::setString(kRegistryDomain, key, path)) {
        std::fprintf(stderr, "zkscan: cannot store %s\n", key);
        return 1;
      }
    } else if (a == "--dropout") {
      unsigned r, g, b, level = 2;
      const char* v = value();
      if (std::sscanf(v, "%u,%u,%u:%u", &r, &g, &b, &level) < 3 || r > 255 || g > 255 || b > 255 || level > 31) {
        std::fprintf(stderr, "zkscan: bad dropout colour %s\n", v);
        return 2;
      }
      o.dropColours.push_back({BYTE(r), BYTE(g), BYTE(b)});
      o.dropLevels.push_back(WORD(level));
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (o.bundle.empty()) {
    Usage(stderr);
    return 2;
  }
  if (o.source != "flatbed" && o.source != "transparency" && o.source != "negative" && o.source != "feeder") {
    std::fprintf(stderr, "zkscan: unknown source %s\n", o.source.c_str());
    return 2;
  }
  if (!o.mode.empty() && o.mode != "lineart" && o.mode != "grey" && o.mode != "gray" && o.mode != "colour" &&
      o.mode != "color") {
    std::fprintf(stderr, "zkscan: unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  o.bundle = Absolute(o.bundle);
  o.output = Absolute(o.output);
  if (!PlaceFiles(o.files)) return 1;

  std::string error;
  auto module = zkhost::Module::Load(o.bundle, &error);
  if (!module) {
    std::fprintf(stderr, "zkscan: %s\n", error.c_str());
    return 1;
  }
  if (!module->Open(0)) {
    std::fprintf(stderr, "zkscan: OpenMacQuillon failed\n");
    return 1;
  }
  const int rc = o.list ? List(*module) : Scan(*module, o);
  module->Close();
  return rc;
}
