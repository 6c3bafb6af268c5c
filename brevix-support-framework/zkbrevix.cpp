// zkbrevix: Brevixkit from the command line.
//   zkbrevix list                 models of the product line, product id, presence; "*" marks the current one
//   zkbrevix select <model>       makes the model current
//   zkbrevix set buttons|energy on|off
//                                 changes a setting of the current scanner; when it is connected, waits
//                                 for the distributed notice (5 s after the change) to go out
//   zkbrevix service [<model>]    the USB service of the current (or named) scanner, found through
//                                 Core's one-second discovery; status 1 when there is none
//   zkbrevix watch                prints every distributed notice as it arrives
//   zkbrevix peer                 for tests on a private bus: prints "address=<bus>", then "got <name>"
//                                 for each notice; reads "post <name>" and "change" lines from stdin
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ConnectedScannerInfo.h"
#include "DistributedCenter.h"
#include "ScannerAccess.h"
#include "zkclock.h"

namespace {

using brevix::ConnectedScannerInfo;
using brevix::DistributedCenter;

int usage() {
  std::fprintf(stderr,
               "usage: zkbrevix list | select <model> | set buttons|energy on|off | service [<model>] | watch | peer\n");
  return 2;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int list() {
  brevix::installPresenceTest();
  auto bundles = zk::scancontrol::ZKQuillonBundle::allZintarBundles();
  const auto current = brevix::ScannerPrefsManager::shared().currentScanner();
  if (!bundles) return 0;
  for (const auto& b : *bundles) {
    say(std::string(current && *current == b->modelName() ? "* " : "  ") + b->modelName() + "  " +
        brevix::bundle_ext::description(*b));
  }
  return 0;
}

// Waits for a pending distributed notice to be sent and put on the wire.
void sendPending(ConnectedScannerInfo& info) {
  while (info.distributedNoticePending()) zk::clock::sleepMicros(200'000);
  DistributedCenter::defaultCenter().flush(2000);
}

int set(const std::string& what, const std::string& value) {
  if (value != "on" && value != "off") return usage();
  const bool on = value == "on";
  ConnectedScannerInfo& info = ConnectedScannerInfo::shared();
  DistributedCenter::defaultCenter().ready(2000);
  if (what == "buttons") info.setScannerButtonsEnabled(on);
  else if (what == "energy") info.setCurrentScannerEnergySaveOn(on);
  else return usage();
  say(what + " " + value + (info.connected() ? " (notice in 5 s)" : " (not connected: no notice)"));
  sendPending(info);
  return 0;
}

int service(std::optional<std::string> model) {
  if (!model) model = brevix::ScannerPrefsManager::shared().currentScanner();
  const auto bundle = model ? zk::scancontrol::ZKQuillonBundle::quillonBundleForModelName(*model) : nullptr;
  if (!bundle) {
    std::fprintf(stderr, "zkbrevix: no model \"%s\"\n", model ? model->c_str() : "");
    return 1;
  }
  const zk::devicemodel::ServiceInfoRef info = brevix::bundle_ext::serviceInfo(*bundle);
  if (!info) {
    say("no service for " + *model);
    return 1;
  }
  std::string line = "service " + info->connectionType + " " + info->serviceName + " of " + *model + ":";
  if (zk::plist::DictRef params = info->connectionParams.asDict()) {
    for (const auto& [key, value] : *params) {
      if (const int64_t* n = value.asInteger()) line += " " + key + "=" + std::to_string(*n);
      else if (const std::string* s = value.asString()) line += " " + key + "=" + *s;
    }
  }
  say(line);
  return 0;
}

int watch() {
  DistributedCenter& center = DistributedCenter::defaultCenter();
  center.addObserver(std::nullopt, [](const std::string& name) { say("notice: " + name); });
  if (!center.ready(5000)) return 1;
  say("watching " + DistributedCenter::sessionBusAddress());
  for (;;) ::pause();
}

int peer() {
  DistributedCenter& center = DistributedCenter::defaultCenter();
  center.addObserver(std::nullopt, [](const std::string& name) { say("got " + name); });
  if (!center.ready(5000)) return 1;
  say("address=" + DistributedCenter::sessionBusAddress());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("post ", 0) == 0) {
      center.post(line.substr(5));
      center.flush(2000);
      say("posted " + line.substr(5));
    } else if (line == "change") {
      ConnectedScannerInfo& info = ConnectedScannerInfo::shared();
      info.setScannerButtonsEnabled(!info.scannerButtonsEnabled());
      say(info.connected() ? "changed" : "changed, not connected");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "list" && argc == 2) return list();
  if (cmd == "select" && argc == 3) {
    ConnectedScannerInfo& info = ConnectedScannerInfo::shared();
    info.selectDeviceWithModelName(argv[2]);
    if (info.selectedDeviceModelName() != std::string(argv[2])) {
      std::fprintf(stderr, "zkbrevix: no model \"%s\"\n", argv[2]);
      return 1;
    }
    DistributedCenter::defaultCenter().flush(2000);
    say("selected " + std::string(argv[2]));
    return 0;
  }
  if (cmd == "set" && argc == 4) return set(argv[2], argv[3]);
  if (cmd == "service" && argc <= 3) return service(argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
  if (cmd == "watch" && argc == 2) return watch();
  if (cmd == "peer" && argc == 2) return peer();
  return usage();
}
