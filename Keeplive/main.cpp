// Keeplive: keeps the shortcut manager running (see Keeplive.h).
#include "Keeplive.h"

int main() {
  zk::appkit::LinuxWorkspace workspace;
  return keeplive::run(workspace, keeplive::configuredPath());
}
