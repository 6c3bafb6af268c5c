// The stand-in shortcut manager: logs its start and waits for SIGTERM.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::fprintf(stderr, "ZKShortcutManager started, pid %d\n", int(::getpid()));
  openlog("ZKShortcutManager", LOG_PID, LOG_USER);
  syslog(LOG_INFO, "started");
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
