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
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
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

// The --set-source, --set-transparency and --set-feeder options write to this preference domain
// and ImageFor reads from it, so an image stored by one run can be named in the error message of a
// later one.
constexpr char kRegistryDomain[] = "com.zk.brevix.registry";

// The caller picks the stream: standard output for --help, the error output for bad arguments. The
// text is itself a printf format, so a literal percent sign in it has to be doubled, as in the
// "%%d" of the -o paragraph.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zkscan -m BUNDLE [--list]\n"
               "       zkscan -m BUNDLE [--source flatbed|transparency|negative|feeder]\n"
               "              [--mode lineart|grey|colour] [--depth 1|8|16] [--resolution DPI]\n"
               "              [-l MM] [-t MM] [-x MM] [-y MM] [-o FILE] [--format png|pnm|tiff]\n"
               "              [--progress|--no-progress] [--batch-count N] [--dropout R,G,B[:LEVEL]]...\n"
               "              [--flatbed-file F] [--transparency-file F] [--feeder-file F]\n"
               "              [--set-source F] [--set-transparency F] [--set-feeder F]\n"
               "              [--product-id N] [--duplex]\n"
               "\n"
               "  --resolution DPI  one of the resolutions the source offers (--list shows them);\n"
               "      without it, the source's maximum\n"
               "  -l, -t, -x, -y MM  left, top, width and height of the scan area, inside the bed\n"
               "  --product-id N  the USB product id given to the module's SetProductID before it\n"
               "      opens (decimal or 0x hexadecimal; default 0)\n"
               "  -o FILE  written under a temporary name beside FILE and renamed once the scan\n"
               "      is complete; a failed or interrupted scan leaves no FILE. A feeder's pages\n"
               "      take FILE's first \"%%d\", or -1, -2, ... before its extension\n"
               "  --duplex  both sides of each fed sheet, each side its own file (front, then\n"
               "      back); refused by a feeder that does not scan two-sided\n"
               "  --flatbed-file, --transparency-file, --feeder-file  put F where the file-backed\n"
               "      module looks for its images (its default names in a private working folder)\n"
               "  --set-source, --set-transparency, --set-feeder  store F as the module's fallback\n"
               "      images (preference values BMPSRC, BMPTMA, BMPADF)\n"
               "\n"
               "Exit status: 0 when every page is written; 1 when the module or a file fails (the\n"
               "module's error is named); 2 for bad arguments; 128 + the signal when Ctrl-C or\n"
               "SIGTERM stopped the scan (the scan is stopped through the module first).\n");
}

// The defaults double as markers for "not given". An empty mode or a depth of 0 lets Scan choose
// from the source's capabilities, and the -1 values cannot come from the command line because
// ParseInt and ParseDouble refuse negative numbers.
struct Options {
  std::string bundle, output = "scan.png", format;
  std::string source = "flatbed", mode;
  int depth = 0, resolution = -1, batchCount = 1000;  // resolution -1: the source's maximum
  WORD productId = 0;
  double left = 0, top = 0, width = -1, height = -1;  // mm; -1 = whole area
  zkimg::OutputFormat outputFormat = zkimg::OutputFormat::PNG;
  bool list = false;
  bool duplex = false;  // both sides of each fed sheet, each side its own file
  int progress = -1;  // -1: when the error output is a terminal
  // The first of each pair is the file name the module looks for, the second the path as the user
  // typed it. PlaceFiles turns each pair into a symbolic link.
  std::vector<std::pair<std::string, std::string>> files;  // default name, path
  // Parallel to dropLevels: main appends to both for each --dropout, and Scan passes the two
  // arrays with one shared count, so they must stay the same length.
  std::vector<QUILLON_RGB> dropColours;
  std::vector<WORD> dropLevels;
};

// Accepts a whole string that is a finite number of zero or more. An empty string leaves end at s,
// "12mm" leaves text behind, and "1e999" sets errno, so all three are refused. *v is written even
// on failure, so callers must test the result first.
bool ParseDouble(const char* s, double* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtod(s, &end);
  return end != s && *end == 0 && errno == 0 && std::isfinite(*v) && *v >= 0;
}

// Decimal only: "0x10" stops at the x and is refused. The upper limit of 1000000 keeps the value
// well inside int, so the narrowing from long loses nothing.
bool ParseInt(const char* s, int* v) {
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(s, &end, 10);
  if (end == s || *end != 0 || errno != 0 || x < 0 || x > 1000000) return false;
  *v = int(x);
  return true;
}

// Makes a path independent of the working directory, which PlaceFiles changes later. The clean-up
// is purely textual, "/a/b/../c" becoming "/a/c" without looking at links, and a path that cannot
// be resolved comes back unchanged.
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

// Returns the exit status as well as printing, so a caller can report and leave in one statement.
// FailNaming does the same with extra detail at the end of the line.
int Fail(const char* what, HRESULT hr, DWORD err) {
  std::fprintf(stderr, "zkscan: %s failed: 0x%08X, %s (%u)\n", what, unsigned(hr), ErrorName(err), unsigned(err));
  return 1;
}

// Both lists hold up to eight entries and end early at the first zero, so the index test has to
// come before the element is read.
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

// Prints what the module reports without starting a scan. Failed flatbed capabilities are printed
// and the listing goes on; a missing scanner interface, a session without an id or a failed close
// gives exit status 1.
int List(zkhost::Module& m) {
  std::printf("interfaces:\n");
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    if (!m.Table().pInterface[slot]) continue;
    // SlotName gives an empty string for a slot it has no name for. Such a slot is still listed,
    // since its table entry is filled.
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
    // A successful call is not enough: a maximum resolution of 0 means there is no transparency
    // source to describe, the same test Scan uses before it accepts one.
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
  // Events other than the percentage draw nothing. The value is capped so that a module reporting
  // more than 100 still shows a full bar and "100%". The inherited event list is emptied each
  // time, so nothing piles up there during a long scan.
  void OnEvent(QUILLON_EVENT event, DWORD value) override {
    if (event == Q_EVENT_PERCENT_COMPLETE) Draw(std::min<DWORD>(value, 100));
    events.clear();
  }
  // Redraws in place: the carriage return goes back to the start of the line, and the flush shows
  // it although no newline follows. A repeated percentage is skipped. The bar has 40 cells, so 50
  // percent fills 50 * 40 / 100 = 20 of them.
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
    // 101 is outside the range OnEvent can pass on, so the Draw(0) that follows is not mistaken
    // for a repeat, even when the previous page also ended at 0.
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

// With many set, "scan.png" and page 2 give "scan-2.png", and "p%d.png" and page 3 give "p3.png".
// Pages count from 1. Main and Scan both build names here, so the file opened for the first page
// and the name in an interrupt message agree.
std::string PageName(const std::string& pattern, int page, bool many) {
  if (!many) return pattern;
  // The first "%d" becomes the page number; the name is never used as a
  // format, so other '%' sequences in it stay as they are.
  if (const auto at = pattern.find("%d"); at != std::string::npos)
    return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
  const auto dot = pattern.find_last_of('.');
  const auto slash = pattern.find_last_of('/');
  const std::string n = "-" + std::to_string(page);
  // A dot before the last slash belongs to a folder, not to an extension: "/a.b/scan" becomes
  // "/a.b/scan-1", where splitting at the dot would have renamed the folder.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return pattern + n;
  return pattern.substr(0, dot) + n + pattern.substr(dot);
}

// The signal that asked the scan to stop (SIGINT, SIGTERM), 0 while none.
volatile std::sig_atomic_t g_interrupt = 0;

// Storing to a volatile sig_atomic_t is one of the few things a signal handler may do. Everything
// else, such as the message and stopping the scan, waits until the scan loop next looks at the
// flag.
void OnInterrupt(int signal) { g_interrupt = signal; }

// The first Ctrl-C stops the scan through the module (the carriage parks);
// a second one ends the tool as usual.
void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action once the handler has run, which is what lets a repeat
  // of the same signal end the process even while a module call is blocking. The two signals are
  // reset separately.
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The exit status of an interrupted scan, as a shell reports a process the
// signal ended.
int Interrupted(const std::string& name) {
  // The flag is read once, so the message and the status describe the same signal. SIGINT is 2 and
  // gives 130; SIGTERM is 15 and gives 143.
  const int signal = g_interrupt;
  std::fprintf(stderr, "zkscan: interrupted by %s: the scan was stopped, %s not written\n",
               signal == SIGTERM ? "SIGTERM" : "SIGINT", name.c_str());
  return 128 + signal;
}

// A page file: written under a hidden temporary name beside its target and
// renamed over the target only once every row is in, so a failed or
// interrupted scan leaves nothing that looks like a whole scan.
class PageFile {
 public:
  PageFile() = default;
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  ~PageFile() { Discard(); }

  // Creates the temporary file; false (with a message naming the target)
  // when its folder cannot take it.
  bool Create(const std::string& target) {
    // Lets one object serve page after page. After a commit there is nothing left to drop, and
    // after an abandoned page this removes the remains.
    Discard();
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary file sits in the target's own folder because rename cannot move a file between
    // file systems. For "/out/scan.png" the template is "/out/.scan.png.part-XXXXXX", and mkostemp
    // replaces the X's in place, so temp holds the real name afterwards.
    std::string temp = dir + "/." + base + ".part-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "zkscan: cannot create %s: %s\n", target.c_str(), std::strerror(errno));
      return false;
    }
    // The mode a plain create would give, not mkostemp's private 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    target_ = target;
    temp_ = temp;
    fd_ = fd;
    return true;
  }
  const std::string& target() const { return target_; }
  // The descriptor, once; the picture writer owns it from then on.
  int Take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Call it after the writer has finished, since the rename makes the picture visible under its
  // final name and replaces any file already there. Clearing temp_ tells Discard that there is
  // nothing left to remove. If the rename fails, temp_ stays set and the file is dropped later.
  bool Commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      std::fprintf(stderr, "zkscan: cannot write %s: %s\n", target_.c_str(), std::strerror(errno));
      return false;
    }
    temp_.clear();
    return true;
  }
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_, temp_;
  int fd_ = -1;
};

// The image file the user named for a source, "" when none was named.
std::string ImageFor(const Options& o, const char* defaultName, const char* key) {
  for (const auto& [name, path] : o.files)
    if (name == defaultName) return Absolute(path);
  const auto v = zk::prefs::copyValue(kRegistryDomain, key);
  return v.kind == zk::prefs::Kind::String ? v.string : std::string();
}

// An empty path gives an empty string, so the result can be appended to any message without a test
// and adds nothing when no image was named.
std::string Named(const std::string& path, const char* what) {
  return path.empty() ? std::string() : std::string(": the module cannot open the ") + what + " image " + path;
}

int FailNaming(const char* what, HRESULT hr, DWORD err, const std::string& detail) {
  std::fprintf(stderr, "zkscan: %s failed: 0x%08X, %s (%u)%s\n", what, unsigned(hr), ErrorName(err), unsigned(err),
               detail.c_str());
  return 1;
}

// Scan areas are measured in 1/300 inch: 300 units are 25.4 mm. Scan's units lambda is the inverse
// and rounds, so 210 mm becomes 2480 units and is printed back as 210.0.
double Millimetres(INT units) { return units * 25.4 / 300.0; }

// Checks the request against the capabilities read from the source, before
// anything starts: a resolution the source does not offer, or an area
// beyond its bed, is refused with what the source does offer.
bool RequestFits(const Options& o, const char* source, const QUILLON_RESOLUTIONS& res, const QUILLON_SIZES& sizes,
                 const SCANNER_PARAMETERS& p, bool lengthFromPage) {
  if (o.resolution >= 0) {
    // A source that reports no minimum offers just its maximum: with minimum 0 and maximum 300,
    // low and high are both 300 and anything else is refused. Low is at least 1, so "--resolution
    // 0" gets past the argument parser but is stopped here.
    const int low = std::max<int>(1, res.wMinResolution ? res.wMinResolution : res.wMaxXResolution);
    const int high = res.wMaxXResolution;
    if (o.resolution < low || o.resolution > high) {
      if (low == high)
        std::fprintf(stderr, "zkscan: resolution %d dpi is not offered: the %s offers %d dpi\n", o.resolution, source,
                     high);
      else
        std::fprintf(stderr, "zkscan: resolution %d dpi is not offered: the %s offers %d to %d dpi\n", o.resolution,
                     source, low, high);
      return false;
    }
  }
  // The sum is made in 64 bits so that a large start and extent cannot overflow INT. With a bed of
  // 2550, a start of 2000 and an extent of 600 reach 2600 and lie beyond it. An extent of 0 or
  // less leaves just the start to test.
  const auto beyond = [](INT start, INT extent, DWORD bed) {
    return uint64_t(start) > bed || (extent > 0 && uint64_t(start) + uint64_t(extent) > bed);
  };
  const bool wide = beyond(p.PixelLeft, p.PixelWidth, sizes.dwMaxWidth);
  const bool tall = !lengthFromPage && beyond(p.PixelTop, p.PixelLength, sizes.dwMaxHeight);
  // Reported only when the area is not also beyond the bed. A left edge past the bed makes the
  // default width negative, and the message about the bed explains that better than one about an
  // empty area.
  if (!wide && !tall && (p.PixelWidth <= 0 || (!lengthFromPage && p.PixelLength <= 0))) {
    std::fprintf(stderr, "zkscan: the scan area is empty: %.1f x %.1f mm\n", Millimetres(std::max(0, p.PixelWidth)),
                 Millimetres(std::max(0, p.PixelLength)));
    return false;
  }
  if (wide || tall) {
    std::fprintf(stderr,
                 "zkscan: the scan area (left %.1f, top %.1f, %.1f x %.1f mm) lies beyond the %s's bed of %.1f x "
                 "%.1f mm\n",
                 Millimetres(p.PixelLeft), Millimetres(p.PixelTop), Millimetres(std::max(0, p.PixelWidth)),
                 Millimetres(std::max(0, p.PixelLength)), source, Millimetres(INT(sizes.dwMaxWidth)),
                 Millimetres(INT(sizes.dwMaxHeight)));
    return false;
  }
  return true;
}

// One page, from SetScannerParameters to StopScan, streamed into file.
// Returns the tool's exit status: 0 when the page is complete and in place.
//
// A fed page may end before the window does (S_OK, QERR_ADF_END_OF_PAGE and
// a short count): with pageMayEndEarly its rows are held until the page
// ends, and the file gets the lines that came.
int ScanPage(IScanner* scanner, DWORD id, SCANNER_PARAMETERS* p, zkimg::OutputFormat format, PageFile& file,
             Progress& progress, DWORD* width, DWORD* height, bool pageMayEndEarly = false) {
  DWORD err = 0;
  HRESULT hr = scanner->SetScannerParameters(id, p, &err);
  if (hr != S_OK) return Fail("SetScannerParameters", hr, err);
  BUFFER_INFO info{};
  hr = scanner->GetBufferInfo(id, p, &info, &err);
  if (hr != S_OK) return Fail("GetBufferInfo", hr, err);
  if (info.dwBytesPerLine == 0 || info.dwPixelHeight == 0) {
    std::fprintf(stderr, "zkscan: empty scan area\n");
    return 1;
  }
  zkimg::PictureLayout layout;
  layout.channels = p->dwScanMode == Q_COLOR ? 3 : 1;
  layout.depth = p->dwScanMode == Q_BW ? 1 : p->byBitsPerChannel;
  // Line art is packed eight pixels to a byte, so the picture takes the full width of the module's
  // line: 319 bytes give 2552 pixels, padding included. The other modes use the pixel width the
  // module reports.
  layout.width = p->dwScanMode == Q_BW ? info.dwBytesPerLine * 8 : info.dwPixelWidth;
  layout.height = info.dwPixelHeight;
  layout.xdpi = p->wXResolution;
  layout.ydpi = p->wYResolution;
  // Rows go to the writer exactly as they were read, so its row size has to equal the module's. A
  // line with padding at its end would shift each following row sideways.
  if (layout.RowBytes() != info.dwBytesPerLine) {
    std::fprintf(stderr, "zkscan: the module's line of %u bytes does not hold %u pixels\n",
                 unsigned(info.dwBytesPerLine), unsigned(layout.width));
    return 1;
  }
  std::string error;
  std::unique_ptr<zkimg::PictureWriter> writer;
  // The writer is given the picture height when it is created, so it can be made now only if that
  // height is certain. When the page may end early, creation waits until the line count is known,
  // and writer stays null as the mark of that case.
  if (!pageMayEndEarly) {
    writer = zkimg::PictureWriter::Create(format, layout, file.Take(), file.target(), &error);
    if (!writer) {
      std::fprintf(stderr, "zkscan: %s\n", error.c_str());
      return 1;
    }
  }
  std::vector<uint8_t> held;  // a fed page's rows until its end
  // Last look before the hardware moves. Nothing has been started, so this return owes the module
  // no StopScan.
  if (g_interrupt) return Interrupted(file.target());

  hr = scanner->StartScan(id, &err);
  if (hr != S_OK) return Fail("StartScan", hr, err);
  // Every way out from here stops the scan, so the carriage goes home.
  struct Stop {
    IScanner* scanner;
    DWORD id;
    ~Stop() {
      DWORD e = 0;
      scanner->StopScan(id, &e);
    }
  } stop{scanner, id};

  progress.Start(file.target());
  // Reads about 1 MiB at a time in whole lines. A 2550-pixel colour line at 8 bits is 7650 bytes,
  // which gives 137 lines a read. A line longer than 1 MiB would give 0, hence the minimum of 1.
  // An interrupt is noticed between reads, so this size also bounds the wait.
  const DWORD linesPerRead = std::max<DWORD>(1, (1u << 20) / info.dwBytesPerLine);
  std::vector<uint8_t> buffer(size_t(linesPerRead) * info.dwBytesPerLine);
  DWORD got = 0;
  while (got < info.dwPixelHeight) {
    if (g_interrupt) {
      progress.Finish();
      return Interrupted(file.target());
    }
    // The last read is cut to the lines still due: with 1000 lines in all and 137 a read, seven
    // reads bring 959 and the eighth asks for 41.
    const DWORD want = std::min(linesPerRead, info.dwPixelHeight - got);
    DWORD read = 0;
    err = 0;
    hr = scanner->ReadScanEx(id, buffer.data(), want * info.dwBytesPerLine, &read, &err);
    // Only complete lines count, and never more than were asked for, so the rows taken from buffer
    // stay inside it whatever count the module reports.
    const DWORD lines = std::min(want, read / info.dwBytesPerLine);
    // An end-of-page code is let through for now because the same call may have delivered the
    // final lines. Whether the page is whole is decided below, once those lines have been counted.
    if (hr != S_OK && err != QERR_SCANNER_END_OF_PAGE) {
      progress.Finish();
      return FailNaming("ReadScanEx", hr, err,
                        " after " + std::to_string(got) + " of " + std::to_string(info.dwPixelHeight) + " lines");
    }
    if (lines && writer && !writer->WriteRows(buffer.data(), lines, &error)) {
      progress.Finish();
      std::fprintf(stderr, "zkscan: %s\n", error.c_str());
      return 1;
    }
    // Without a writer the rows pile up in memory, so a fed page takes its full uncompressed size
    // until it ends.
    if (lines && !writer) held.insert(held.end(), buffer.begin(), buffer.begin() + size_t(lines) * info.dwBytesPerLine);
    got += lines;
    if (hr == S_OK && err == QERR_ADF_END_OF_PAGE && lines < want) {
      // The page ended here.
      if (writer || got == 0) {
        progress.Finish();
        return FailNaming("ReadScanEx", hr, err,
                          ": the page ended after " + std::to_string(got) + " of " +
                              std::to_string(info.dwPixelHeight) + " lines");
      }
      break;
    }
    if (hr != S_OK && got < info.dwPixelHeight) {
      // The page ended before the lines the module announced: what came is
      // not the scan that was asked for.
      progress.Finish();
      return FailNaming("ReadScanEx", hr, err,
                        ": the page ended after " + std::to_string(got) + " of " +
                            std::to_string(info.dwPixelHeight) + " lines");
    }
  }
  progress.Finish();
  // Catches a signal that came during the last read. Although all rows are in, the page is not
  // committed, so the printed message and the exit status hold true.
  if (g_interrupt) return Interrupted(file.target());
  if (!writer) {
    // The real line count replaces the announced one: a window of 3300 lines whose sheet ended
    // after 2800 becomes a picture 2800 high.
    layout.height = got;
    writer = zkimg::PictureWriter::Create(format, layout, file.Take(), file.target(), &error);
    if (!writer || !writer->WriteRows(held.data(), got, &error)) {
      std::fprintf(stderr, "zkscan: %s\n", error.c_str());
      return 1;
    }
  }
  // Finishing has to come before the commit, so that a picture whose last part could not be
  // written is never renamed over the target.
  if (!writer->Finish(&error)) {
    std::fprintf(stderr, "zkscan: %s\n", error.c_str());
    return 1;
  }
  if (!file.Commit()) return 1;
  *width = layout.width;
  *height = layout.height;
  return 0;
}

// Works in stages: pick the source and read its capabilities, build and check the parameters, set
// the options that hold for the whole session, then scan page by page. The res, sizes, modes,
// depths and greyChannels variables start with the flatbed's values and are replaced by the chosen
// source's, so the later stages need not know where they came from.
int Scan(zkhost::Module& m, const Options& o, PageFile& first) {
  IScanner* scanner = m.Scanner();
  if (!scanner) {
    std::fprintf(stderr, "zkscan: the module offers no IScanner\n");
    return 1;
  }
  const WORD method = o.source == "feeder" ? 1 : o.source == "transparency" ? 2 : o.source == "negative" ? 3 : 0;
  zkhost::Session session(scanner);
  if (!session.ok())
    return FailNaming("OpenScannerSession", session.result(), session.error(),
                      Named(ImageFor(o, "\\tbmpsrc.bmp", "BMPSRC"), "flatbed"));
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
  const char* sourceName = "flatbed";
  DWORD pageLines = 0;
  bool olderFeeder = false;  // IADF/IADF2 only
  WORD adfType = 1;          // 0: a platen the feeder loads, fed and ejected around each page
  DWORD feederOptions = 0;
  if (method == 2 || method == 3) {
    sourceName = "transparency adapter";
    const std::string image = Named(ImageFor(o, "\\tbmptma.bmp", "BMPTMA"), "transparency");
    auto* xpa = m.Get<IXPA>(SLOT_IXPA);
    XPA_CAPABILITIES x{};
    if (!xpa || (hr = xpa->GetXPACapabilities(id, &x, &err)) != S_OK)
      return FailNaming("GetXPACapabilities", hr, err, image);
    // The call can succeed and still report no resolution, which means there is nothing to scan on
    // this source. The message adds the image's path when the user named one.
    if (!x.Resolutions.wMaxXResolution) {
      std::fprintf(stderr, "zkscan: no transparency image%s\n", image.c_str());
      return 1;
    }
    res = x.Resolutions;
    sizes = x.Sizes;
    modes = x.dwScanModes;
    depths = x.Depths;
    greyChannels = x.wGreyChannels;
  } else if (method == 1 && (!m.Get<IADF4>(SLOT_IADF4) || !m.Get<IResCCD>(SLOT_IRESCCD))) {
    // A module of the older feeder interfaces: readiness, sizes and
    // resolutions from IADF2 (or IADF); without a page length, a page is the
    // feeder's maximum height and ends where the module says it does.
    sourceName = "feeder";
    ADF2_CAPABILITIES a2{};
    ADF_CAPABILITIES a1{};
    if (auto* adf2 = m.Get<IADF2>(SLOT_IADF2); adf2 && (hr = adf2->GetADF2Capabilities(id, &a2, &err)) == S_OK) {
      res = a2.Resolutions;
      sizes = a2.Sizes;
      modes = a2.dwScanModes;
      depths = a2.Depths;
      greyChannels = a2.wGreyChannels;
      adfType = a2.wADFType;
      feederOptions = a2.dwADFOptions;
      // Two-sided scanning may allow a shorter sheet. With a normal maximum of 4200 units and a
      // duplex maximum of 3300 the limit becomes 3300; a duplex maximum of 0 counts as not stated
      // and changes nothing.
      if (o.duplex) sizes.dwMaxHeight = std::min(sizes.dwMaxHeight, a2.DuplexSizes.dwMaxHeight ? a2.DuplexSizes.dwMaxHeight : sizes.dwMaxHeight);
    } else if (auto* adf = m.Get<IADF>(SLOT_IADF); adf && (hr = adf->GetADFCapabilities(id, &a1, &err)) == S_OK) {
      res = a1.Resolutions;
      sizes = a1.Sizes;
      modes = a1.dwScanModes;
      depths = a1.Depths;
      greyChannels = a1.wGreyChannels;
      adfType = a1.wADFType;
    } else {
      return Fail("GetADFCapabilities", hr, err);
    }
    olderFeeder = true;
  } else if (method == 1) {
    sourceName = "feeder";
    auto* adf = m.Get<IADF4>(SLOT_IADF4);
    ADF_INTRAY_CAPABILITIES tray{};
    if (!adf || (hr = adf->GetADFInputTrayCapabilities(id, 0, &tray, &err)) != S_OK)
      return Fail("GetADFInputTrayCapabilities", hr, err);
    auto* rc = m.Get<IResCCD>(SLOT_IRESCCD);
    RESCCD_CAPABILITIES r{};
    if (!rc || (hr = rc->GetResCCDCapabilities(id, 1, &r, &err)) != S_OK)
      return Fail("GetResCCDCapabilities", hr, err);
    // The first discrete entry supplies the feeder's resolution. Unless the tray describes itself
    // just below, the sizes, modes, depths and grey channels remain those read from the flatbed.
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
  // Takes the first entry of the list that belongs to the mode, or 8 when that list is empty. Line
  // art is 1 bit whatever the lists say.
  if (!depth) depth = mode == Q_BW ? 1 : mode == Q_COLOR ? (depths.byColorBitsPerPixel[0] ? depths.byColorBitsPerPixel[0] : 8)
                                                          : (depths.byGreyBitsPerPixel[0] ? depths.byGreyBitsPerPixel[0] : 8);
  // A given resolution applies to both axes. Without one each axis takes its own maximum, so a
  // source of 600 by 1200 dpi is scanned with unequal resolutions, and the picture records both.
  const int xres = o.resolution >= 0 ? o.resolution : res.wMaxXResolution;
  const int yres = o.resolution >= 0 ? o.resolution : res.wMaxYResolution;

  const auto units = [](double mm) { return INT(std::lround(mm * 300.0 / 25.4)); };
  SCANNER_PARAMETERS p{};
  p.PixelLeft = units(o.left);
  p.PixelTop = units(o.top);
  // Without a given width the area runs to the far edge of the bed. With a left edge of 10 mm,
  // which is 118 units, and a bed of 2550, the width is 2432. The height follows the same rule
  // from the top edge.
  p.PixelWidth = o.width >= 0 ? units(o.width) : INT(sizes.dwMaxWidth) - p.PixelLeft;
  p.PixelLength = o.height >= 0 ? units(o.height) : INT(sizes.dwMaxHeight) - p.PixelTop;
  p.dwScanMode = mode;
  p.byBitsPerChannel = BYTE(depth);
  p.wXResolution = WORD(xres);
  p.wYResolution = WORD(yres);
  // Grey from a channel the source offers: the NTSC mix where there is one,
  // else green, red or blue; a source that names none gets the mix.
  p.wGreyChannel = Q_GREY_NTSC;
  // The channels are bits in greyChannels, tried in order of preference, and the first one present
  // wins. A source offering red and blue is therefore scanned through red.
  for (WORD c : {WORD(Q_GREY_NTSC), WORD(Q_GREY_GREEN), WORD(Q_GREY_RED), WORD(Q_GREY_BLUE)}) {
    if (greyChannels & c) {
      p.wGreyChannel = c;
      break;
    }
  }
  p.wScanMethod = method;
  // The page length is left unchecked just for the newer feeder interface without -y, because the
  // page loop replaces it with the length of the sheet that was fed.
  if (!RequestFits(o, sourceName, res, sizes, p, method == 1 && o.height < 0 && !olderFeeder)) return 1;
  // Feeder flow: two-sided when asked; one sheet a scan on a feeder that
  // offers single-page flow only (a platen holds one sheet).
  DWORD flow = 0;
  if (o.duplex) {
    // An older feeder must list duplex among its options. For the newer one the presence of IADF2
    // is enough here, and the SetADFOptions call below gives the module the chance to refuse.
    if (method != 1 || !m.Get<IADF2>(SLOT_IADF2) || (olderFeeder && !(feederOptions & Q_ADF_DUPLEX))) {
      std::fprintf(stderr, "zkscan: the %s does not scan two-sided\n", sourceName);
      return 1;
    }
    flow |= Q_ADF_DUPLEX;
  }
  if (olderFeeder && (feederOptions & Q_ADF_SINGLEPAGE_FLOW) && !(feederOptions & Q_ADF_MULTIPAGE_FLOW))
    flow |= Q_ADF_SINGLEPAGE_FLOW;
  // IADF2 is present whenever flow is not 0: the duplex branch has tested for it, and
  // feederOptions is filled only from an IADF2 answer.
  if (flow && (hr = m.Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, flow, &err)) != S_OK)
    return Fail("SetADFOptions", hr, err);

  if (!o.dropColours.empty()) {
    auto* drop = m.Get<IColorDropout>(SLOT_ICOLORDROPOUT);
    if (!drop) {
      std::fprintf(stderr, "zkscan: the module has no colour dropout\n");
      return 1;
    }
    hr = drop->ColorDropout(id, WORD(o.dropColours.size()), o.dropLevels.data(), o.dropColours.data(), &err);
    if (hr != S_OK) return Fail("ColorDropout", hr, err);
  }

  // An explicit --progress or --no-progress decides; otherwise the bar appears only if descriptor
  // 2 is a terminal, which keeps carriage returns out of a redirected log.
  Progress progress(o.progress == 1 || (o.progress == -1 && ::isatty(2)));
  if (auto* events = m.Get<IEventNotify>(SLOT_IEVENTNOTIFY))
    events->SubscribeDriverEvents(id, &progress, Q_EVENT_PERCENT_COMPLETE, &err);

  int pages = 0;
  PageFile next;
  // A feeder goes round until it is empty, the page limit is reached or something fails. The other
  // sources leave after one page. Pages already committed stay on disk when a later one fails.
  for (;;) {
    if (g_interrupt) return Interrupted(PageName(o.output, pages + 1, method == 1));
    if (method == 1) {
      // The cast gives both branches one common base type for the readiness call. An older module
      // may have IADF without IADF2, which the next line covers.
      IADF* adf = olderFeeder ? static_cast<IADF*>(m.Get<IADF2>(SLOT_IADF2)) : m.Get<IADF4>(SLOT_IADF4);
      if (!adf) adf = m.Get<IADF>(SLOT_IADF);
      BYTE ready = 0;
      // Leaving the loop here is the normal end of a feeder run. The page count decides afterwards
      // whether it was a success or a feeder with nothing in it.
      if (adf->ADFIsReady(id, &ready, &err) != S_OK || !ready || pages >= o.batchCount) break;
      if (olderFeeder && adfType == 0) {
        // A platen: the sheet is moved onto the glass first. The length the
        // module answers is no height.
        auto* adf2 = m.Get<IADF2>(SLOT_IADF2);
        DWORD length = 0;
        if (adf2 && (hr = adf2->ADF2PaperFeed(id, &length, &err)) != S_OK) return Fail("ADF2PaperFeed", hr, err);
      } else if (o.height < 0 && !olderFeeder) {
        m.Get<IADF4>(SLOT_IADF4)->ADF2PaperFeed(id, &pageLines, &err);
        // The fed length comes in lines at the scan resolution and is converted to 1/300 inch:
        // 2200 lines at 200 dpi are 3300 units. The top offset is taken off so that the window
        // still ends at the sheet's edge. This is done again for each sheet, so mixed lengths
        // work.
        p.PixelLength = INT(uint64_t(pageLines) * 300 / std::max(1, yres)) - p.PixelTop;
      }
    } else if (pages == 1) {
      break;
    }
    // The first page's file was opened before the module was; each further
    // page's is opened before its scan starts.
    PageFile& file = pages == 0 ? first : next;
    if (pages > 0 && !file.Create(PageName(o.output, pages + 1, true))) return 1;
    DWORD width = 0, height = 0;
    // Early ends are accepted just for an older feeder that pulls the sheet past the sensor. On a
    // platen the sheet lies still, so a short page there is a failure.
    const int rc = ScanPage(scanner, id, &p, o.outputFormat, file, progress, &width, &height,
                            olderFeeder && adfType != 0);
    // The sheet is ejected even when its scan failed, so that it does not stay on the glass. The
    // scan's own status takes precedence, and a failed ejection is reported only after a good
    // scan.
    if (olderFeeder && adfType == 0) {
      if (auto* adf2 = m.Get<IADF2>(SLOT_IADF2)) {
        DWORD e = 0;
        const HRESULT ejected = adf2->ADFEjectMedia(id, &e);
        if (!rc && ejected != S_OK) return Fail("ADFEjectMedia", ejected, e);
      }
    }
    if (rc) return rc;
    // The summary shows bits per pixel, not per channel: colour at 8 bits is printed as 24, grey
    // at 16 as 16.
    const int bits = (mode == Q_BW ? 1 : depth) * (mode == Q_COLOR ? 3 : 1);
    std::printf("%s: %u x %u, %d bit%s %s\n", file.target().c_str(), unsigned(width), unsigned(height), bits,
                bits == 1 ? "" : "s", mode == Q_COLOR ? "colour" : mode == Q_GREYSCALE ? "grey" : "line art");
    ++pages;
    if (method != 1) break;
  }
  if (pages == 0) {
    std::fprintf(stderr, "zkscan: the feeder has no page%s\n",
                 Named(ImageFor(o, "\\tbmpadf.bmp", "BMPADF"), "feeder").c_str());
    return 1;
  }
  // The session is closed explicitly so that a failure to close reaches the exit status, even
  // though the page files are already in place by then.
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
  // Recorded before any link is made, and each link as soon as it exists, so a return halfway
  // through still leaves the destructor enough to clean up.
  g_work.dir = dir;
  for (const auto& [name, path] : files) {
    // A link stores its target as text and would resolve a relative one from the link's own
    // folder, so the path is made absolute while the original working directory still applies.
    const std::string target = Absolute(path);
    if (!std::filesystem::exists(target)) {
      std::fprintf(stderr, "zkscan: no file %s\n", target.c_str());
      return false;
    }
    const std::string link = dir + "/" + name;
    // Fails if the name is already taken, so giving the same file option twice ends the run
    // instead of choosing one of the two.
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
    // Moves the loop index forward, so it must be called once per option. It may leave through
    // std::exit, which skips the destructors of main's locals; at this point no page file or
    // working folder exists yet.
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
    else if (a == "--duplex") o.duplex = true;
    else if (a == "--product-id") {
      const char* v = value();
      char* end = nullptr;
      errno = 0;
      // Base 0 lets strtol recognise the prefix, so 0x1F and 31 give the same id. The upper limit
      // is the largest value a WORD can hold.
      const long id = std::strtol(v, &end, 0);
      if (end == v || *end != 0 || errno != 0 || id < 0 || id > 0xFFFF) {
        std::fprintf(stderr, "zkscan: bad value for %s\n", a.c_str());
        return 2;
      }
      o.productId = WORD(id);
    }
    else if (a == "--flatbed-file") o.files.push_back({"\\tbmpsrc.bmp", value()});
    else if (a == "--transparency-file") o.files.push_back({"\\tbmptma.bmp", value()});
    else if (a == "--feeder-file") o.files.push_back({"\\tbmpadf.bmp", value()});
    else if (a == "--set-source" || a == "--set-transparency" || a == "--set-feeder") {
      const char* key = a == "--set-source" ? "BMPSRC" : a == "--set-transparency" ? "BMPTMA" : "BMPADF";
      // Stored as an absolute path because a later run may start in another folder. The value is
      // written while the arguments are still being read, and so before the module is loaded.
      const std::string path = Absolute(value());
      if (!zk::prefs::setString(kRegistryDomain, key, path)) {
        std::fprintf(stderr, "zkscan: cannot store %s\n", key);
        return 1;
      }
    } else if (a == "--dropout") {
      // The level keeps its default of 2 when the text stops after three numbers: "255,0,0"
      // converts three and "255,0,0:5" converts four. Fewer than three is refused before the
      // colours, which would still be unset, are looked at.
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
  if (!o.list) {
    std::string fmt = o.format;
    if (fmt.empty()) {
      const auto dot = o.output.find_last_of('.');
      const auto slash = o.output.find_last_of('/');
      // The format follows the output name's extension unless --format is given. "page.tiff"
      // selects TIFF, and a name without an extension, or with a dot only in a folder name, falls
      // back to PNG.
      fmt = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "png" : o.output.substr(dot + 1);
    }
    if (fmt == "pnm" || fmt == "pbm" || fmt == "pgm" || fmt == "ppm") o.outputFormat = zkimg::OutputFormat::PNM;
    else if (fmt == "tif" || fmt == "tiff") o.outputFormat = zkimg::OutputFormat::TIFF;
    else if (fmt != "png") {
      std::fprintf(stderr, "zkscan: unknown format %s\n", fmt.c_str());
      return 2;
    }
  }
  // Both paths must be resolved before PlaceFiles changes the working directory; afterwards a
  // relative bundle or output would point into the private folder.
  o.bundle = Absolute(o.bundle);
  o.output = Absolute(o.output);
  // The first page's file is opened before anything else, so a folder that
  // cannot take it fails at once, not after a page.
  PageFile first;
  // A feeder's first page gets its number from the start, since it is not yet known how many pages
  // will follow. Listing creates no file.
  if (!o.list && !first.Create(PageName(o.output, 1, o.source == "feeder"))) return 1;
  if (!PlaceFiles(o.files)) return 1;

  std::string error;
  auto module = zkhost::Module::Load(o.bundle, &error);
  if (!module) {
    std::fprintf(stderr, "zkscan: %s\n", error.c_str());
    return 1;
  }
  if (!module->Open(o.productId)) {
    std::fprintf(stderr, "zkscan: OpenMacQuillon failed (product id 0x%04X)\n", unsigned(o.productId));
    return 1;
  }
  // Installed only once the module is open and only for a scan. Until then, and during a listing,
  // a signal has its usual effect and ends the tool at once.
  if (!o.list) CatchInterrupts();
  const int rc = o.list ? List(*module) : Scan(*module, o, first);
  // Scan and List have returned, so their sessions have already ended when the module is closed.
  module->Close();
  return rc;
}
