// The plug-in entry of the scripted "IP" back-end and duplex channel. The
// classes it names, "CoreTestIPDiscovery" and "CoreTestDuplexChannel", are
// registered by the test programs themselves, which script them: the bundle
// only makes the plug-in manager find them for "IP".
extern "C" __attribute__((visibility("default"))) int CoreTestDiscoveryVersion() { return 1; }
