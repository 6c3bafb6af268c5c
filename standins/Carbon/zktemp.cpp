// Temporary memory and the standard alert of the Carbon stand-in.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "Dialogs.h"
#include "MacMemory.h"

namespace {

// Backs each handle with two heap blocks, a master pointer and the data it points to, and records
// it in one mutex-guarded set. Lock, unlock and dispose look the handle up there first, so an
// unrecorded one gets nilHandleErr without being dereferenced. Alerts go to stderr and answer with
// a button at once, waiting for nobody. Two atomic counters stand apart from the set: one makes
// allocations fail on demand, the other counts alerts.
struct TempHandles {
  std::mutex lock;
  std::unordered_set<Handle> live;
};

TempHandles& temp() {
  static auto* t = new TempHandles();  // never destroyed: blocks may outlive main
  return *t;
}

std::atomic<int> g_tempFail{0};
std::atomic<int> g_alerts{0};

// A negative count fails each call and stays as it is; a positive one is used up, so 2 fails two
// calls and lets the third through. A lost exchange reloads v, so racing threads cannot spend the
// same count twice.
bool failNow() {
  int v = g_tempFail.load();
  while (v != 0) {
    if (v < 0) return true;
    if (g_tempFail.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

void setResult(OSErr* resultCode, OSErr value) {
  if (resultCode) *resultCode = value;
}

bool known(Handle h) {
  TempHandles& t = temp();
  std::lock_guard<std::mutex> hold(t.lock);
  return h && t.live.count(h);
}

std::string pascal(ConstStr255Param s) {
  return s ? std::string(reinterpret_cast<const char*>(s + 1), s[0]) : std::string();
}

}  // namespace

Handle TempNewHandle(Size logicalSize, OSErr* resultCode) {
  if (logicalSize < 0 || failNow()) {
    setResult(resultCode, OSErr(memFullErr));
    return nullptr;
  }
  auto* master = static_cast<Handle>(std::malloc(sizeof(char*)));
  // A size of 0 still asks for 1 byte, as malloc(0) may return null and would pass for a full
  // memory.
  char* block = master ? static_cast<char*>(std::malloc(logicalSize ? size_t(logicalSize) : 1)) : nullptr;
  if (!block) {
    std::free(master);
    setResult(resultCode, OSErr(memFullErr));
    return nullptr;
  }
  *master = block;
  {
    TempHandles& t = temp();
    std::lock_guard<std::mutex> hold(t.lock);
    t.live.insert(master);
  }
  setResult(resultCode, OSErr(noErr));
  return master;
}

void TempHLock(Handle h, OSErr* resultCode) { setResult(resultCode, known(h) ? OSErr(noErr) : nilHandleErr); }
void TempHUnlock(Handle h, OSErr* resultCode) { setResult(resultCode, known(h) ? OSErr(noErr) : nilHandleErr); }

void TempDisposeHandle(Handle h, OSErr* resultCode) {
  {
    TempHandles& t = temp();
    std::lock_guard<std::mutex> hold(t.lock);
    // Erasing under the lock lets only one of two racing disposals go on to free the blocks.
    if (!h || !t.live.erase(h)) {
      setResult(resultCode, nilHandleErr);
      return;
    }
  }
  std::free(*h);
  std::free(h);
  setResult(resultCode, OSErr(noErr));
}

void zkSetTempMemoryFailure(int count) { g_tempFail = count; }

int zkTempHandlesLive() {
  TempHandles& t = temp();
  std::lock_guard<std::mutex> hold(t.lock);
  return int(t.live.size());
}

OSErr StandardAlert(AlertType, ConstStr255Param error, ConstStr255Param explanation,
                    const AlertStdAlertParamRec* param, SInt16* outItemHit) {
  std::string text = pascal(error);
  std::string more = pascal(explanation);
  if (!more.empty()) text += (text.empty() ? "" : ": ") + more;
  std::fprintf(stderr, "alert: %s\n", text.c_str());
  g_alerts++;
  SInt16 hit = kAlertStdAlertOKButton;
  // Without param, or with a default outside the OK to Other range, the answer stays OK.
  if (param && param->defaultButton >= kAlertStdAlertOKButton && param->defaultButton <= kAlertStdAlertOtherButton)
    hit = param->defaultButton;
  if (outItemHit) *outItemHit = hit;
  return OSErr(noErr);
}

int zkAlertsShown() { return g_alerts.load(); }
