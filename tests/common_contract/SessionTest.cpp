// The reference-counted session template, over a state record of its own.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "ScannerSession.h"

namespace sessiontest {

// The seven flag bytes make the fields 8 + 200 + 7 = 215 bytes on a 64-bit build, so the record
// has tail padding up to 216.
struct SessionState {
  void* pEngine;
  DWORD dwValues[50];
  BYTE byFlags[7];
};

using Session = CScannerSession<SessionState>;

// Every test starts and ends with no session in this process.
class CommonSession : public ::testing::Test {
 protected:
  // A session still open twice takes two passes: the first close gives 1 and keeps the object, the
  // second gives 0, clears s_pSession and lets the object be deleted. The local copy s is needed
  // because the static pointer is gone by then.
  void TearDown() override {
    while (Session* s = Session::s_pSession) {
      int count = 0;
      s->CloseSession(&count);
      if (count <= 0) delete s;
    }
  }
};

bool StateIsZero(const Session& s) {
  // memset also zeroes the padding, which memcmp compares; an initializer list would not promise
  // that.
  SessionState zero;
  std::memset(&zero, 0, sizeof(zero));
  return std::memcmp(&s.m_State, &zero, sizeof(zero)) == 0;
}

TEST_F(CommonSession, FirstOpenCreatesMarkedZeroedSessionWithCountOne) {
  // The odd start value shows that OpenSession sets the count and does not add to it.
  int count = -5;
  Session* s = Session::OpenSession("scanner A", &count);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(s->m_nReferenceCount, 1);
  EXPECT_EQ(s->m_dwMarker, 0xF1E2D3C4u);
  EXPECT_TRUE(s->IsValid());
  EXPECT_TRUE(StateIsZero(*s));
  EXPECT_STREQ(s->m_szName, "scanner A");
  EXPECT_EQ(Session::s_pSession, s);
  EXPECT_EQ(Session::Current(), s);
  // The id is the low 32 bits of the address: an object at 0x7F1234567890 has the id 0x34567890.
  EXPECT_EQ(s->SessionId(), static_cast<DWORD>(reinterpret_cast<uintptr_t>(s)));
}

TEST_F(CommonSession, LaterOpensOnlyCountAndKeepFirstName) {
  Session* first = Session::OpenSession("first", nullptr);
  // A mark in the state shows that the second open does not zero the record again.
  first->m_State.dwValues[3] = 77;
  int count = 0;
  Session* second = Session::OpenSession("second", &count);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->SessionId(), first->SessionId());
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(second->m_szName, "first");
  EXPECT_EQ(second->m_State.dwValues[3], 77u);
}

TEST_F(CommonSession, CountsDownAndClearsPointerOnlyAtZero) {
  Session* s = Session::OpenSession("x", nullptr);
  Session::OpenSession("x", nullptr);
  s->m_State.dwValues[0] = 5;

  int count = 0;
  // The return value 1 says that the close was accepted; how many opens remain comes back through
  // count.
  EXPECT_EQ(s->CloseSession(&count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Session::s_pSession, s) << "one open left: session and state stay";
  EXPECT_EQ(s->m_State.dwValues[0], 5u);

  EXPECT_EQ(s->CloseSession(&count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Session::s_pSession, nullptr);
  EXPECT_EQ(Session::Current(), nullptr);
  EXPECT_TRUE(s->IsValid()) << "closing does not delete; that is the caller's job";
  delete s;
}

TEST_F(CommonSession, ReopenAfterLastCloseStartsFresh) {
  Session* s = Session::OpenSession("old", nullptr);
  // One mark in the array and one in the last flag, so that zeroing just part of the record would
  // show, even if the allocator hands the same block out again.
  s->m_State.dwValues[10] = 9;
  s->m_State.byFlags[6] = 1;
  int count = 0;
  s->CloseSession(&count);
  delete s;

  Session* fresh = Session::OpenSession("new", &count);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(StateIsZero(*fresh));
  EXPECT_STREQ(fresh->m_szName, "new");
}

TEST_F(CommonSession, CloseOfAnUnmarkedObjectChangesNothing) {
  Session* s = Session::OpenSession("x", nullptr);
  s->m_dwMarker = 0x12345678u;
  int count = 42;
  EXPECT_EQ(s->CloseSession(&count), 0);
  EXPECT_EQ(count, 42) << "count not written";
  EXPECT_EQ(s->m_nReferenceCount, 1);
  EXPECT_EQ(Session::s_pSession, s);
  EXPECT_EQ(Session::Current(), nullptr) << "operations see no valid session";
  // The marker must be restored before TearDown. Otherwise the close there would be refused, count
  // would stay 0, and the loop would delete the object while s_pSession still points to it.
  s->m_dwMarker = QUILLON_SESSION_MARKER;
}

TEST_F(CommonSession, NameIsCutToFitTheFieldWithItsTerminator) {
  struct Case {
    size_t length;
    size_t kept;
  } cases[] = {{0, 0}, {258, 258}, {259, 259}, {260, 259}, {1000, 259}};
  for (const Case& c : cases) {
    const std::string name(c.length, 'n');
    Session* s = Session::OpenSession(name.c_str(), nullptr);
    EXPECT_EQ(std::strlen(s->m_szName), c.kept) << c.length;
    EXPECT_EQ(s->m_szName[QUILLON_SESSION_NAME_SIZE - 1], '\0');
    // Each round must close and delete its session, since a later open would keep the first name
    // and the next length would not be tested.
    s->CloseSession(nullptr);
    delete s;
  }
}

TEST_F(CommonSession, NullNameGivesEmptyName) {
  Session* s = Session::OpenSession(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->m_szName, "");
}

TEST_F(CommonSession, WithoutAssertionsAStaleCloseGoesBelowZero) {
  // A module built without the check (the default) counts on; the stale
  // object does not disturb a session opened since.
  Session* stale = Session::OpenSession("a", nullptr);
  stale->CloseSession(nullptr);
  Session* current = Session::OpenSession("b", nullptr);
  int count = 0;
  // The stale object's count goes 1, 0, -1. Its marker is intact, so the close is still accepted
  // with 1, while s_pSession must go on naming the newer session.
  EXPECT_EQ(stale->CloseSession(&count), 1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(Session::s_pSession, current);
  delete stale;
}

// Blocks handed out at a chosen distance from a 4 GiB boundary, as an
// allocator that aligns its first block of a size would place them. The
// region is reserved, and only the pages around the boundary are usable.
class BoundaryAllocator {
 public:
  // A multiple of this has 32 zero low bits, so an object placed exactly there would get session
  // id 0.
  static constexpr uintptr_t kFourGiB = uintptr_t{1} << 32;
  static inline char* s_region = nullptr;
  static inline size_t s_regionSize = 0;
  static inline ptrdiff_t s_distance = 0;  // block start minus the boundary

  static bool Reserve() {
    s_regionSize = 2 * kFourGiB;
    // PROT_NONE with MAP_NORESERVE takes 8 GiB of address space without committing memory for it.
    void* p = ::mmap(nullptr, s_regionSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    s_region = static_cast<char*>(p);
    char* boundary = Boundary();
    // Opens 64 KiB on each side of the boundary, so blocks may start before it and run across it.
    return ::mprotect(boundary - 65536, 2 * 65536, PROT_READ | PROT_WRITE) == 0;
  }
  static void Release() {
    if (s_region) ::munmap(s_region, s_regionSize);
    s_region = nullptr;
  }
  static char* Boundary() {
    const uintptr_t start = reinterpret_cast<uintptr_t>(s_region);
    // Gives the first 4 GiB multiple above the start: 0x7F1234560000 plus 4 GiB is 0x7F1334560000,
    // which is cut to 0x7F1300000000. It lies at most 4 GiB into the region, which is why 8 GiB
    // are reserved.
    return reinterpret_cast<char*>((start + kFourGiB) & ~(kFourGiB - 1));
  }
  static void* Allocate(size_t size) {
    // Every call returns the same address, so just one block may be in use at a time. The size
    // limit keeps a block that starts on the boundary inside the usable pages.
    return size <= 65536 ? Boundary() + s_distance : nullptr;
  }
  // Nothing to do for a single block, as Release unmaps the whole region.
  static void Free(void*) {}
};

TEST_F(CommonSession, IdIsNeverZeroWhereverTheAllocatorPutsTheBlock) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "no 4 GiB boundary to land on";
  ASSERT_TRUE(BoundaryAllocator::Reserve());
  // Both hooks go in together, so that a block from the region is never given to the normal heap's
  // free.
  Session::s_pfnTestAllocate = &BoundaryAllocator::Allocate;
  Session::s_pfnTestFree = &BoundaryAllocator::Free;
  // On the boundary (the whole block's low bits 0), and one step before it
  // (the first place inside the block has low bits 0).
  for (ptrdiff_t distance : {ptrdiff_t{0}, -static_cast<ptrdiff_t>(alignof(std::max_align_t)), ptrdiff_t{-64}}) {
    BoundaryAllocator::s_distance = distance;
    Session* s = Session::OpenSession("boundary", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->SessionId(), 0u) << distance;
    EXPECT_EQ(s->SessionId(), static_cast<DWORD>(reinterpret_cast<uintptr_t>(s))) << "still the address";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % alignof(Session), 0u);
    // Writing the last array element touches memory well inside the block, beyond the boundary for
    // the negative distances.
    s->m_State.dwValues[49] = 1;
    s->CloseSession(nullptr);
    delete s;
  }
  // The hooks are removed after the last delete and before the region goes away, so that later
  // tests allocate normally.
  Session::s_pfnTestAllocate = nullptr;
  Session::s_pfnTestFree = nullptr;
  BoundaryAllocator::Release();
}

TEST(CommonSessionLayout, FieldsInContractOrder) {
  // Count, marker, state, name, after the table pointer of the two
  // destructor slots.
  Session* s = Session::OpenSession("layout", nullptr);
  auto base = reinterpret_cast<const char*>(s);
  // With 8-byte pointers the count is at offset 8 and the marker at 12.
  EXPECT_EQ(reinterpret_cast<const char*>(&s->m_nReferenceCount) - base, static_cast<ptrdiff_t>(sizeof(void*)));
  EXPECT_EQ(reinterpret_cast<const char*>(&s->m_dwMarker) - base, static_cast<ptrdiff_t>(sizeof(void*) + 4));
  EXPECT_LT(reinterpret_cast<const char*>(&s->m_dwMarker), reinterpret_cast<const char*>(&s->m_State));
  EXPECT_LT(reinterpret_cast<const char*>(&s->m_State), reinterpret_cast<const char*>(s->m_szName));
  EXPECT_EQ(sizeof(s->m_szName), 260u);
  // This test does not use the fixture, so it must close and delete its session itself.
  s->CloseSession(nullptr);
  delete s;
}

}  // namespace sessiontest
