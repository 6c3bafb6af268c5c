/*
 * Closes a session once too often under check setting 2 and expects a printed assertion and an
 * abort.
 */
#include <gtest/gtest.h>

#define QUILLON_SESSION_ASSERT 2
#include "ScannerSession.h"
#undef QUILLON_SESSION_ASSERT

namespace abortsession {

struct SessionState {
  DWORD dwValue;
};

using Session = CScannerSession<SessionState>;

void CloseTwice() {
  // The count runs 1, 0, -1; the last trips.
  Session* s = Session::OpenSession("x", nullptr);
  s->CloseSession(nullptr);
  s->CloseSession(nullptr);
}

TEST(CommonSessionAbortDeathTest, PrintsFailedAssertionAndAborts) {
  EXPECT_DEATH(CloseTwice(), "failed assertion `m_nReferenceCount >= 0'");
}

}  // namespace abortsession
