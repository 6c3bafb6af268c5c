// Test builds only: puts the library's process globals back to their load
// values, so that one test process can run a sequence of cases from a known
// start. Kept in a unit of its own, so that nothing but a test that calls it
// ever links it in.
#include "MacFunctions.h"
#include "QCommonInternal.h"

#if defined(ZK_TEST_BUILD)

// The USB binding keeps globals of its own (DeviceIO.cpp); when that object is
// linked in, its reset runs too. Hidden, so that the weak reference never
// binds to a definition in another loaded object.
extern "C" void qcommon_usb_test_reset() __attribute__((weak, visibility("hidden")));

void qcommon_test_reset() {
  qcommon_detail::ResetMacFunctions();
  qcommon_detail::ResetLogSettings();
  qcommon_detail::ResetLog();
  if (qcommon_usb_test_reset) qcommon_usb_test_reset();
}

#endif
