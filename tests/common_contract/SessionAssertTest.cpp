// Modules built with the count check stop the process when a session is
// closed more often than it was opened: through the platform's assertion
// handler (setting 1) or by printing the failed assertion and aborting
// (setting 2). Each setting gets a state type of its own.
#include <gtest/gtest.h>

#define QUILLON_SESSION_ASSERT 1
#include "ScannerSession.h"
#undef QUILLON_SESSION_ASSERT

namespace assertsession {

struct SessionState {
  DWORD dwValue;
};

using Session = CScannerSession<SessionState>;

void CloseTwice() {
  Session* s = Session::OpenSession("x", nullptr);
  s->CloseSession(nullptr);
  s->CloseSession(nullptr);
}

TEST(CommonSessionAssertDeathTest, PlatformHandlerStopsOnNegativeCount) {
  EXPECT_DEATH(CloseTwice(), "m_nReferenceCount >= 0");
}

TEST(CommonSessionAssert, BalancedUseDoesNotTrip) {
  Session* s = Session::OpenSession("x", nullptr);
  Session::OpenSession("x", nullptr);
  int count = 0;
  s->CloseSession(&count);
  s->CloseSession(&count);
  EXPECT_EQ(count, 0);
  delete s;
}

}  // namespace assertsession
