// Reports what a fresh process sees of the clock, the paths and the system
// version for the environment it was started with.
#include <cstdio>
#include <cstring>

#include "Carbon.h"
#include "Gestalt.h"
#include "zkclock.h"
#include "zkpath.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "clock") == 0) {
    const char* modes[] = {"real", "scaled", "manual", "stepped"};
    uint64_t t0 = zk::clock::nowMicros();
    uint64_t t1 = zk::clock::nowMicros();
    // A stepped clock would hold the sleep until someone moved it.
    if (zk::clock::mode() != zk::clock::Mode::Stepped) zk::clock::sleepMicros(100000);
    uint64_t t2 = zk::clock::nowMicros();
    std::printf("mode=%s\nfirst=%llu\nsecond=%llu\nafterSleep=%llu\n", modes[int(zk::clock::mode())],
                (unsigned long long)t0, (unsigned long long)t1, (unsigned long long)t2);
    return 0;
  }
  if (std::strcmp(argv[1], "paths") == 0) {
    std::printf("root=%s\nlibrary=%s\nhome=%s\ntilde=%s\nprefsTilde=%s\nuserPrefs=%s\nsystemPrefs=%s\ntemp=%s\n",
                zk::zkroot().c_str(), zk::zkpath("/Library/Application Support/zk").c_str(), zk::homeDir().c_str(),
                zk::zkpath("~/x").c_str(), zk::zkpath("~/Library/Preferences/d.plist").c_str(),
                zk::userPreferencesDir().c_str(), zk::systemPreferencesDir().c_str(), zk::tempItemsDir().c_str());
    return 0;
  }
  if (std::strcmp(argv[1], "gestalt") == 0) {
    SInt32 v = 0;
    OSErr e = Gestalt(gestaltSystemVersion, &v);
    std::printf("err=%d\nversion=0x%x\n", int(e), unsigned(v));
    return 0;
  }
  return 2;
}
