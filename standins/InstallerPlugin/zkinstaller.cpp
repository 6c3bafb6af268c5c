// zkinstaller: a stand-in installer host. Loads one installer plug-in
// bundle, creates it with a fresh installer model, shows its pane as text
// (title and table rows), selects a row and presses buttons as told, then
// prints the model.
//
//   zkinstaller -p <plugin.bundle> [--select N] [--button 1|4]... [--main-bundle <app>]
//
// N counts rows from 1; 0 clears the selection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "ZKInstallerPlugin.h"
#include "zkbundle.h"

using namespace zk::installer;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zkinstaller -p <plugin.bundle> [--select N] [--button 1|4]... [--main-bundle <app>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pluginPath;
  long select = -2;  // not given
  std::vector<int> buttons;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if ((a == "-p" || a == "--plugin") && (v = next())) pluginPath = v;
    else if (a == "--select" && (v = next())) select = std::strtol(v, nullptr, 10);
    else if (a == "--button" && (v = next())) buttons.push_back(std::atoi(v));
    else if (a == "--main-bundle" && (v = next())) setMainBundlePath(v);
    else return usage();
  }
  if (pluginPath.empty()) return usage();
  if (pluginPath[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) pluginPath = std::string(cwd) + "/" + pluginPath;
  }

  auto bundle = zk::Bundle::open(pluginPath);
  auto create = bundle ? reinterpret_cast<PluginFactory>(bundle->function(kPluginFactorySymbol)) : nullptr;
  if (!create) {
    std::fprintf(stderr, "zkinstaller: cannot load %s: %s\n", pluginPath.c_str(),
                 bundle ? bundle->lastError().c_str() : "not a bundle");
    return 1;
  }
  Window window;
  // The host shows a modal panel and, being no GUI, ends it at once.
  std::unique_ptr<TVMBasePlugin> plugin(create());
  plugin->setBundlePath(pluginPath);
  plugin->setMainWindow(&window);
  auto model = std::make_shared<InstallerModel>();
  if (!plugin->initWithModel(model)) {
    std::fprintf(stderr, "zkinstaller: the plug-in did not initialise\n");
    return 1;
  }
  std::printf("main bundle: %s\n", mainBundlePath().c_str());
  std::printf("valid: %s\n", plugin->isPluginValid() ? "yes" : "no");
  if (plugin->hasPluginView()) {
    plugin->willEnterPluginView();
    std::printf("pane: %s\n", plugin->innerPaneTitle().c_str());
    std::printf("buttons 3 and 4: %s, %s\n", plugin->isButton3Hidden() ? "hidden" : "shown",
                plugin->isButton4Hidden() ? "hidden" : "shown");
    if (auto view = plugin->contentView()) {
      auto rows = view->rows();
      for (size_t r = 0; r < rows.size(); ++r) std::printf("row %zu: [%s]\n", r + 1, rows[r].c_str());
      if (select >= 0) view->selectRow(select - 1);
    }
  }
  for (int b : buttons) {
    long rc = b == 1 ? plugin->performButton1Action() : b == 4 ? plugin->performButton4Action() : -1;
    std::printf("button %d: %ld\n", b, rc);
  }
  for (const auto& e : window.events()) std::printf("window: %s\n", e.what.c_str());
  std::printf("model: %s\n", model->description().c_str());
  return 0;
}
