// The plug-in entry of the scripted "IP" back-end. The class it names,
// "CoreTestIPDiscovery", is registered by the test program itself, which
// scripts it: the bundle only makes the plug-in manager find it for "IP".
extern "C" __attribute__((visibility("default"))) int CoreTestDiscoveryVersion() { return 1; }
