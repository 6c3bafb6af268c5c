// The loader tests' bundle: one exported function, one that stays inside.
#define ZK_EXPORT extern "C" __attribute__((visibility("default")))

ZK_EXPORT int zk_test_answer() { return 42; }

// Default visibility, but the version script keeps it local.
ZK_EXPORT int zk_test_hidden() { return 7; }
