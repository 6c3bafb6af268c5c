// zkworkflow: a stand-in workflow runner. Loads one action bundle, sets its
// parameters as the action's interface would, runs it once with the files
// given as its input list, and prints the output.
//
//   zkworkflow -a <action bundle> [--app-id ID] [--param KEY=VALUE]... FILE...
//
// A VALUE of digits alone is stored as an integer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AMBundleAction.h"
#include "zkbundle.h"

using namespace zk::automator;

namespace {

int usage() {
  std::fprintf(stderr, "usage: zkworkflow -a <action bundle> [--app-id ID] [--param KEY=VALUE]... FILE...\n");
  return 2;
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : p;
}

Value typed(const std::string& text) {
  if (!text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos)
    return Value::integer(std::strtoll(text.c_str(), nullptr, 10));
  return Value(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string actionPath, appId;
  std::vector<std::pair<std::string, std::string>> params;
  Value input = Value::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if ((a == "-a" || a == "--action") && (v = next())) actionPath = absolute(v);
    else if (a == "--app-id" && (v = next())) appId = v;
    else if (a == "--param" && (v = next())) {
      std::string kv = v;
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      params.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (!a.empty() && a[0] == '-') return usage();
    else input.asArray()->push_back(Value(absolute(a)));
  }
  if (actionPath.empty()) return usage();

  auto bundle = zk::Bundle::open(actionPath);
  auto create = bundle ? reinterpret_cast<ActionFactory>(bundle->function(kActionFactorySymbol)) : nullptr;
  if (!create) {
    std::fprintf(stderr, "zkworkflow: cannot load %s: %s\n", actionPath.c_str(),
                 bundle ? bundle->lastError().c_str() : "not a bundle");
    return 1;
  }
  std::unique_ptr<AMBundleAction> action(create());
  if (!appId.empty()) action->setMainBundleIdentifier(appId);
  for (const auto& [k, v] : params) action->chooseInInterface(k, typed(v));
  std::string error;
  Value output = action->run(input, nullptr, &error);
  if (!error.empty()) std::fprintf(stderr, "zkworkflow: %s\n", error.c_str());
  if (auto list = output.asArray())
    for (const auto& item : *list)
      if (const std::string* s = item.asString()) std::printf("%s\n", s->c_str());
  return 0;
}
