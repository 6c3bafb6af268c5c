/*
 * Lists printers and prints PDF pages through libcups, merging the scheduler's destinations with
 * the URI printers from the preference file. Paper queries and jobs each open a Connection, which
 * resolves the name, connects and fetches the destination's capabilities, and releases them all
 * when it goes out of scope. A job then runs in a strict order: create, start document, write,
 * finish.
 */
#include "zkcups.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>

#include "zkclock.h"
#include "zknslog.h"
#include "zkplist.h"
#include "zkprefs.h"

namespace zk::appkit {
namespace {

constexpr int kConnectTimeoutMs = 10000;
// A printer reached directly takes one job at a time and answers "busy"
// while it prints; the job is offered again every half second, for at
// most two minutes.
constexpr uint64_t kBusyRetryMicros = 500000;
constexpr int kBusyRetries = 240;

// Name to URI from our own domain.
std::vector<std::pair<std::string, std::string>> namedURIs() {
  // A missing or unparsable file, or one whose root is not a dictionary, yields an empty list.
  // Entries that are not strings or use another scheme are skipped.
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = plist::parseFile(prefs::userFilePath(kPrinterDomain));
  if (auto d = parsed.ok() ? parsed.value.asDict() : nullptr) {
    for (const auto& [name, uri] : *d) {
      const std::string* u = uri.asString();
      if (u && (u->rfind("ipp://", 0) == 0 || u->rfind("ipps://", 0) == 0)) out.emplace_back(name, *u);
    }
  }
  return out;
}

// One destination, connected: the URI printers straight to the device,
// the scheduler's through the scheduler.
class Connection {
 public:
  // The constructor may stop at any stage, leaving the later handles null; callers must test ok()
  // before using them.
  explicit Connection(const std::string& printer) {
    unsigned flags = CUPS_DEST_FLAGS_NONE;
    // Our own names are searched first, so a URI printer wins over a scheduler queue of the same
    // name.
    for (const auto& [name, uri] : namedURIs()) {
      if (name == printer) {
        dest_ = cupsGetDestWithURI(name.c_str(), uri.c_str());
        flags = CUPS_DEST_FLAGS_DEVICE;
        break;
      }
    }
    if (!dest_) dest_ = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
    if (!dest_) return;
    char resource[1024];
    int cancel = 0;
    http_ = cupsConnectDest(dest_, flags, kConnectTimeoutMs, &cancel, resource, sizeof resource, nullptr, nullptr);
    if (http_) info_ = cupsCopyDestInfo(http_, dest_);
  }
  // Releases in reverse order of acquisition, each handle only if it was obtained.
  ~Connection() {
    if (info_) cupsFreeDestInfo(info_);
    if (http_) httpClose(http_);
    if (dest_) cupsFreeDests(1, dest_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The info is fetched last, so having it implies that the destination and the connection exist
  // too.
  bool ok() const { return info_ != nullptr; }
  cups_dest_t* dest_ = nullptr;
  http_t* http_ = nullptr;
  cups_dinfo_t* info_ = nullptr;
};

}  // namespace

std::vector<std::string> CupsPrintSystem::printerNames() {
  std::vector<std::string> names;
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // Destinations with an instance are saved option sets of the same queue; listing them would
  // repeat its name.
  for (int i = 0; i < n; ++i)
    if (!dests[i].instance) names.emplace_back(dests[i].name);
  cupsFreeDests(n, dests);
  for (const auto& [name, uri] : namedURIs())
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

std::optional<std::string> CupsPrintSystem::defaultPrinter() {
  // A null name asks libcups for the default destination.
  cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!d) return std::nullopt;
  std::string name = d->name;
  cupsFreeDests(1, d);
  return name;
}

std::optional<Size> CupsPrintSystem::paperSize(const std::string& printer) {
  Connection c(printer);
  if (!c.ok()) return std::nullopt;
  cups_size_t size{};
  // The size comes in hundredths of a millimetre: an A4 width of 21000 gives 21000 * 72 / 2540 =
  // 595.28, rounded to 595.
  if (!cupsGetDestMediaDefault(c.http_, c.dest_, c.info_, 0, &size)) return std::nullopt;
  // Hundredths of a millimetre to whole points (A4 595 x 842, Letter 612 x 792).
  return Size{std::round(size.width * 72.0 / 2540.0), std::round(size.length * 72.0 / 2540.0)};
}

bool CupsPrintSystem::submit(const PageJob& job) {
  Connection c(job.printer);
  if (!c.ok()) {
    ns::NSLog("print: no printer named \"" + job.printer + "\" answers");
    return false;
  }
  int numOptions = 0;
  cups_option_t* options = nullptr;
  // The page is already laid out: nothing may fit it to the paper.
  if (cupsCheckDestSupported(c.http_, c.dest_, c.info_, "print-scaling", "none"))
    numOptions = cupsAddOption("print-scaling", "none", numOptions, &options);
  int jobId = 0;
  ipp_status_t created = IPP_STATUS_ERROR_BUSY;
  // The first attempt goes out at once, followed by up to 240 retries. Only a busy answer is
  // retried; any other status, good or bad, ends the loop.
  for (int attempt = 0; attempt <= kBusyRetries; ++attempt) {
    created = cupsCreateDestJob(c.http_, c.dest_, c.info_, &jobId, "Duplora", numOptions, options);
    if (created != IPP_STATUS_ERROR_BUSY) break;
    clock::sleepMicros(kBusyRetryMicros);
  }
  bool ok = created == IPP_STATUS_OK;
  if (ok) {
    // The final argument marks this as the job's last document, so the printer need not wait for
    // more.
    ok = cupsStartDestDocument(c.http_, c.dest_, c.info_, jobId, "page.pdf", CUPS_FORMAT_PDF, 0, nullptr, 1) ==
         HTTP_STATUS_CONTINUE;
    if (ok) {
      ok = cupsWriteRequestData(c.http_, job.pdf.data(), job.pdf.size()) == HTTP_STATUS_CONTINUE;
      // The finish call stands left of && so that it runs even after a failed write; it completes
      // the request and reads the printer's answer. The job still counts as failed then.
      ok = cupsFinishDestDocument(c.http_, c.dest_, c.info_) == IPP_STATUS_OK && ok;
    }
  }
  cupsFreeOptions(numOptions, options);
  if (!ok) ns::NSLog(std::string("print: the job was refused: ") + cupsLastErrorString());
  return ok;
}

}  // namespace zk::appkit
