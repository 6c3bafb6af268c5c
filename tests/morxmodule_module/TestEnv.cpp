// Puts the process into a scratch root with the virtual clock before any
// static object of the common library reads its settings.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    char tmpl[] = "/tmp/morxmod-test-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) path = p;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScratchRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

__attribute__((init_priority(101))) ScratchRoot g_morxModScratchRoot;
