// The Win32-style layer, current edition.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Carbon.h"
#include "MacFunctions.h"
#include "QCommonInternal.h"
#include "zkpath.h"
#include "TestEnv.h"
#include "zkclock.h"

namespace {

// Base fixture for the tests below. Each test starts with a manual clock and reset library state,
// so it can assert exact error codes, handle numbers and slept time without depending on which
// tests ran before it.
class CommonWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    // Puts back the last error, the event handle counter and the trace switches. These live
    // outside the fixture object, so a fresh fixture alone would not clear them; the handle test,
    // for one, expects its first event to be 0xDEAD0001.
    qcommon_test_reset();
    dir_ = qtest::Root().path + "/files";
    // Succeeds when the directory already exists and empties nothing in it.
    std::filesystem::create_directories(dir_);
  }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  // Replaces the content of a file under dir_. The ASSERT leaves only this helper, so a test that
  // calls it carries on after a failed open.
  void WriteText(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen(PathOf(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

// Turns a handle into a number for comparison. Several handles in this layer are plain numbers,
// not addresses, and must not be dereferenced.
uintptr_t Bits(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

// ---------------------------------------------------------------------------
// Error state

TEST_F(CommonWin32, GetLastErrorAnswersOnceThenResets) {
  EXPECT_EQ(SetLastError(5), 5u);
  EXPECT_EQ(GetLastError(), 5u);
  // The read above cleared the code, so a caller that needs the value twice has to keep its own
  // copy.
  EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(CommonWin32, FindNextFileSetsNoMoreFiles) {
  WIN32_FIND_DATA data{};
  EXPECT_EQ(FindFirstFile("*.*", &data), INVALID_HANDLE_VALUE);
  // The handle is invalid, yet the call still records 18, which lets a search loop end in the
  // normal way.
  EXPECT_EQ(FindNextFile(INVALID_HANDLE_VALUE, &data), 0);
  EXPECT_EQ(GetLastError(), 18u);
  EXPECT_EQ(FindClose(INVALID_HANDLE_VALUE), 1);
}

// ---------------------------------------------------------------------------
// Time

struct SleepCase {
  // Signed, so that a negative wait can be tested.
  LONGLONG ms;
  // Expected wait in ticks of 1/60 second.
  uint32_t ticks;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SleepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.ms << " ms"; }

class CommonSleepTicks : public CommonWin32, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(CommonSleepTicks, WaitsMsOver16TicksAtLeastOne) {
  const SleepCase c = GetParam();
  // The counter is cumulative, so the test measures the difference across the call.
  uint64_t before = zk::clock::sleptMicros();
  Sleep(c.ms);
  // One tick is 16,666,666 ns after integer division. Multiplying before dividing by 1000 matters:
  // 6 ticks give 99,999 microseconds, while 6 times a rounded 16,666 would give 99,996.
  uint64_t expected = uint64_t(c.ticks) * (1'000'000'000ull / 60ull) / 1000ull;
  EXPECT_EQ(zk::clock::sleptMicros() - before, expected) << "Sleep(" << c.ms << ")";
}

// Ticks are ms / 16 rounded down, then raised to at least 1. So 31 gives 1, 32 gives 2, 100 gives
// 6 and 1000 gives 62, while 0, -7 and 15 all end up at the minimum.
INSTANTIATE_TEST_SUITE_P(Common, CommonSleepTicks,
                         ::testing::Values(SleepCase{0, 1}, SleepCase{-7, 1}, SleepCase{1, 1}, SleepCase{15, 1},
                                           SleepCase{16, 1}, SleepCase{31, 1}, SleepCase{32, 2},
                                           SleepCase{100, 6}, SleepCase{1000, 62}));

TEST_F(CommonWin32, TickCountIsMicrosecondsOver1000AndWraps) {
  // Start 5 ms below the 32-bit wrap of the millisecond tick.
  const uint64_t wrapMs = uint64_t(1) << 32;
  zk::clock::setStartMicros((wrapMs - 5) * 1000);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(t0, 0xFFFFFFFBu);
  // Exact equality holds because the manual clock does not move between the two calls.
  EXPECT_EQ(GetCurrentTime(), t0);
  // 10,000 microseconds are 10 ms: 5 ms reach the wrap and 5 ms go past it, hence the tick of 5
  // below.
  zk::clock::advance(10'000);
  DWORD t1 = GetTickCount();
  EXPECT_EQ(t1, 5u);
  EXPECT_EQ(DWORD(t1 - t0), 10u);  // callers subtract in unsigned 32-bit
}

TEST_F(CommonWin32, LocalTimeFields) {
  SYSTEMTIME st;
  // A 16-bit field left unwritten would read 65535 and break the upper bounds checked below.
  std::memset(&st, 0xFF, sizeof st);
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2000);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  // The weekday is zero whatever the date, so callers cannot learn the day of the week from this
  // field.
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_GE(st.wDay, 1);
  EXPECT_LE(st.wDay, 31);
  EXPECT_LE(st.wHour, 23);
  EXPECT_LE(st.wMinute, 59);
  // 60 is allowed because C library time fields can hold a leap second.
  EXPECT_LE(st.wSecond, 60);
  EXPECT_LE(st.wMilliseconds, 999);
}

TEST_F(CommonWin32, StrTimeAndStrDateWriteNineBytes) {
  char buf[16];
  // The filler shows where writing stops: eight characters and a terminator use indexes 0 to 8,
  // and index 9 must keep its 'x'.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_strtime(buf), buf);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d\d:\d\d:\d\d)"))) << buf;
  EXPECT_EQ(buf[8], '\0');
  EXPECT_EQ(buf[9], 'x');
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_strdate(buf), buf);
  // The month comes first, limited to 01 through 12, and the year has two digits.
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"((0[1-9]|1[0-2])/\d\d/\d\d)"))) << buf;
  EXPECT_EQ(buf[9], 'x');
}

// ---------------------------------------------------------------------------
// Memory and byte order

TEST_F(CommonWin32, ByteStreamFromWordsIsLowByteFirst) {
  const WORD words[] = {0x1234, 0xABCD, 0x00FF};
  // The count is in words, not bytes, so 3 words give a 6-byte stream. The caller releases it with
  // DisposeByteStream, which also accepts null.
  BYTE* s = CreateByteStreamFromWord(words, 3);
  ASSERT_NE(s, nullptr);
  const BYTE expected[] = {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x00};
  EXPECT_EQ(std::memcmp(s, expected, sizeof expected), 0);
  DisposeByteStream(s);
  DisposeByteStream(nullptr);
}

TEST_F(CommonWin32, AllocatorsAndIdentities) {
  void* p = VirtualAlloc(nullptr, 64, 0x1000, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(VirtualFree(p, 0, 0x8000), 1);
  void* q = GlobalAllocPtr(0, 32);
  ASSERT_NE(q, nullptr);
  // Success is 0 here, whereas VirtualFree above reports success with 1.
  EXPECT_EQ(GlobalFreePtr(q), 0);

  // The swap calls hand values back unchanged in this layer, and Swab below leaves its buffer as
  // it was. Code that needs reversed bytes cannot get them from here.
  EXPECT_EQ(SWAPWORD(0x1234), 0x1234);
  EXPECT_EQ(SWAPDWORD(0x12345678u), 0x12345678u);
  BYTE data[] = {1, 2, 3, 4};
  Swab(data, 4);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);
  // The first argument becomes the low byte and the second the high byte.
  EXPECT_EQ(MAKEWORD(0x34, 0x12), 0x1234);
}

// ---------------------------------------------------------------------------
// Strings

TEST_F(CommonWin32, W2AReturnsOneSharedBufferOverwrittenByTheNextCall) {
  char* first = W2A(L"first text");
  EXPECT_STREQ(first, "first text");
  char* second = W2A(L"2nd");
  // Both calls return the same address, so a caller must copy the text before converting another
  // string.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "2nd");  // cleared, not merely overwritten at the front
  EXPECT_STREQ(W2A(nullptr), "");
}

TEST_F(CommonWin32, W2AKeepsLowBytesAndCutsAt255) {
  // Only the low 8 bits of each character survive: 0x141 becomes 0x41 'A', 0x42 stays 'B' and
  // 0x10043 becomes 0x43 'C'.
  const wchar_t wide[] = {0x141, 0x42, 0x10043, 0};
  EXPECT_STREQ(W2A(wide), "ABC");

  // 300 characters exceed what the shared buffer takes; the result is cut to 255 plus a
  // terminator, with no error reported.
  std::wstring longText(300, L'q');
  char* out = W2A(longText.c_str());
  EXPECT_EQ(std::strlen(out), 255u);
  EXPECT_EQ(std::string(out), std::string(255, 'q'));
}

TEST_F(CommonWin32, OLE2AcpyCopiesCountAndTerminates) {
  BYTE dst[8];
  std::memset(dst, 'x', sizeof dst);
  // Three characters are copied and a terminator goes to index 3, so the destination needs count +
  // 1 bytes. Index 4 must stay untouched.
  EXPECT_EQ(OLE2Acpy(dst, L"abcdef", 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst)), "abc");
  EXPECT_EQ(dst[4], 'x');
}

TEST_F(CommonWin32, T2OLEcpyWidensBytesAsSigned) {
  wchar_t dst[8];
  const char src[] = {'h', 'i', static_cast<char>(0xE9), 0};
  // The returned length leaves out the terminator, which is still written at dst[3].
  EXPECT_EQ(T2OLEcpy(dst, src), 3u);
  EXPECT_EQ(dst[0], L'h');
  EXPECT_EQ(dst[1], L'i');
  EXPECT_EQ(dst[2], static_cast<wchar_t>(-23));  // 0xE9 taken as signed
  EXPECT_EQ(dst[3], L'\0');
}

TEST_F(CommonWin32, T2OLEcpyStopsAt65535Characters) {
  std::string src(70000, 'a');
  // Large enough for the whole source, so a missing limit would show up as a wrong result and not
  // as a write past the end.
  std::vector<wchar_t> dst(70001, L'x');
  EXPECT_EQ(T2OLEcpy(dst.data(), src.c_str()), 65535u);
  EXPECT_EQ(dst[65534], L'a');
  // The terminator follows the 65535 copied characters, so the largest result takes 65536
  // elements.
  EXPECT_EQ(dst[65535], L'\0');
}

TEST_F(CommonWin32, TcsCopies) {
  char dst[6];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(_tcsncpy_s(dst, sizeof dst, "abcdefgh", 3), 0);
  EXPECT_EQ(std::string(dst, 4), "abcx");  // strncpy semantics: no terminator added

  std::memset(dst, 'x', sizeof dst);
  // The effective limit is the smaller of size and count, here 4: two letters, then two zero
  // bytes. The 'x' at index 4 shows that padding stops there.
  EXPECT_EQ(_tcsncpy_s(dst, 4, "ab", 10), 0);
  EXPECT_EQ(std::string(dst, 5), std::string("ab\0\0x", 5));  // padded up to the smaller limit

  std::memset(dst, 'x', sizeof dst);
  // Five letters plus the terminator fill the 6 bytes exactly, which still counts as success.
  EXPECT_EQ(_tcscpy_s(dst, sizeof dst, "hello"), 0);
  EXPECT_STREQ(dst, "hello");

  std::memset(dst, 'x', sizeof dst);
  // The result 1 is the caller's only sign that the text was cut; the buffer must not then be used
  // as a C string.
  EXPECT_EQ(_tcscpy_s(dst, 4, "hello"), 1);
  EXPECT_EQ(std::string(dst, 5), "hellx");  // 4 bytes, no terminator
}

// ---------------------------------------------------------------------------
// Files

TEST_F(CommonWin32, CreateDefaultFileModes) {
  struct Case {
    DWORD access;
    const char* mode;
  };
  // The top bit alone gives "r", the next bit alone "w", and both together "w+". The value 1 gives
  // "r+", and 2, with neither high bit set, also gives "w+".
  const Case cases[] = {{0x80000000u, "r"}, {0x40000000u, "w"}, {1u, "r+"}, {0xC0000000u, "w+"}, {2u, "w+"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(qcommon_detail::CreateDefaultFileMode(c.access), c.mode) << std::hex << c.access;
  }
}

TEST_F(CommonWin32, CreateDefaultFileOpenResults) {
  const std::string missing = PathOf("missing.bin");
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 0x80000000u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  // "r+" needs an existing file and does not create one, so this fails like the plain read.
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 1u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  // This access value yields null instead of INVALID_HANDLE_VALUE. Callers therefore have two
  // failure results to check, as the open below does.
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 0x10000u, 0, nullptr, 3, 0, nullptr), nullptr);
  EXPECT_FALSE(qtest::Exists(missing));

  // "w" creates the missing file, and it exists even though nothing is written to it.
  HANDLE w = CreateDefaultFile(missing.c_str(), 0x40000000u, 0, nullptr, 2, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CloseFile(w), 1);
  EXPECT_TRUE(qtest::Exists(missing));
}

TEST_F(CommonWin32, ReadAccessStreamIsReadOnly) {
  WriteText("ro.bin", "0123456789");
  HANDLE f = CreateDefaultFile(PathOf("ro.bin").c_str(), 0x80000000u, 0, nullptr, 3, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // A nonzero start value proves that the failed write stores 0 in the count.
  DWORD done = 99;
  EXPECT_EQ(WriteFileIO(f, "zz", 2, &done, nullptr), 1);  // always 1; callers check the count
  EXPECT_EQ(done, 0u);
  char buf[4] = {};
  EXPECT_EQ(ReadFileIO(f, buf, 3, &done, nullptr), 1);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(CloseFile(f), 1);
}

TEST_F(CommonWin32, StreamReadWriteSeekAndSize) {
  HANDLE f = CreateDefaultFile(PathOf("rw.bin").c_str(), 0xC0000000u, 0, nullptr, 2, 0, nullptr);  // "w+"
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_EQ(WriteFileIO(f, "abcdefghij", 10, &done, nullptr), 1);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(GetFileSize(f), 10u);
  // The optional second argument is added to the size: 10 - 4 = 6.
  EXPECT_EQ(GetFileSize(f, -4), 6u);
  // GetFileSize rewinds to the start.
  char buf[4] = {};
  EXPECT_EQ(ReadFileIO(f, buf, 2, &done, nullptr), 1);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // The last argument picks the origin: 0 is the start, 1 the current position, 2 the end. In turn
  // that gives 3, then 3 + 2 = 5, then 10 - 1 = 9.
  EXPECT_EQ(SetFilePointer(f, 3, nullptr, 0), 3u);
  EXPECT_EQ(SetFilePointer(f, 2, nullptr, 1), 5u);
  EXPECT_EQ(SetFilePointer(f, -1, nullptr, 2), 9u);
  EXPECT_EQ(SetFilePointer(f, -100, nullptr, 0), 0xFFFFFFFFu);  // seek failure
  // Reading past the end reports the short count and still answers 1.
  EXPECT_EQ(SetFilePointer(f, 8, nullptr, 0), 8u);
  // Only 2 of the 4 requested bytes remain after offset 8, so the count is what tells a caller
  // about the end of the file.
  EXPECT_EQ(ReadFileIO(f, buf, 4, &done, nullptr), 1);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(CloseFile(f), 1);
  EXPECT_EQ(DeleteFile(PathOf("rw.bin").c_str()), 1);
  EXPECT_EQ(DeleteFile(PathOf("rw.bin").c_str()), 0);
}

TEST_F(CommonWin32, FileCallsOnNoFileDoNotTouchMemory) {
  DWORD done = 7;
  char buf[4];
  // An event handle is a made-up number, so the file calls must recognise it before treating it as
  // a stream. Null and INVALID_HANDLE_VALUE get the same answers.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, CreateEvent(nullptr, 0, 0, nullptr)}) {
    // Set again before each call so that the 0 checked afterwards must come from that call.
    done = 7;
    EXPECT_EQ(ReadFileIO(h, buf, 4, &done, nullptr), 0);
    EXPECT_EQ(done, 0u);
    done = 7;
    EXPECT_EQ(WriteFileIO(h, buf, 4, &done, nullptr), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(GetFileSize(h), 0u);
    EXPECT_EQ(_lwrite(h, buf, 4), 0u);
  }
}

TEST_F(CommonWin32, CloseFileResults) {
  EXPECT_EQ(CloseFile(nullptr), 0);
  EXPECT_EQ(CloseFile(INVALID_HANDLE_VALUE), 0);
  HANDLE ev = CreateEvent(nullptr, 1, 0, "ev");
  EXPECT_EQ(CloseFile(ev), 1);  // fake: nothing closed
  EXPECT_EQ(CloseFile(ev), 1);
}

TEST_F(CommonWin32, FakeEventHandlesCountUpAndWrapInsideTheirRange) {
  EXPECT_EQ(Bits(CreateEvent(nullptr, 0, 0, nullptr)), 0xDEAD0001u);
  EXPECT_EQ(Bits(CreateEvent(nullptr, 0, 0, nullptr)), 0xDEAD0002u);
  uintptr_t last = 0;
  // Two handles are already taken, so counting from 3 makes the final pass the 65535th handle, the
  // last one in the range.
  for (int i = 3; i <= 0xFFFF; ++i) last = Bits(CreateEvent(nullptr, 0, 0, nullptr));
  EXPECT_EQ(last, 0xDEADFFFFu);
  HANDLE wrapped = CreateEvent(nullptr, 0, 0, nullptr);
  // The count returns to 1, not 0, so 0xDEAD0000 is not handed out. From here on handle values
  // repeat and no longer identify a single event.
  EXPECT_EQ(Bits(wrapped), 0xDEAD0001u);
  EXPECT_EQ(CloseFile(wrapped), 1);
  EXPECT_EQ(SetEvent(wrapped), 1);
  EXPECT_EQ(ResetEvent(wrapped), 1);
}

// Runs each test with dir_ as the working directory, because the tests pass relative names to
// _lcreat and then look for the files under dir_.
class CommonLcreat : public CommonWin32 {
 protected:
  void SetUp() override {
    // Has to come first: it sets dir_ and creates the directory that chdir enters below.
    CommonWin32::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The working directory belongs to the whole process, so leaving it changed would affect later
  // tests.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }
  std::string oldCwd_;
};

TEST_F(CommonLcreat, DropsBackslashesAndTurnsDriveColonIntoUnderscore) {
  // The colon becomes '_' and the backslash disappears, so the file lands in the working directory
  // as C_out.txt.
  HANDLE f = _lcreat("C:\\out.txt", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(_lwrite(f, "data", 4), 4u);
  // Success is 0 here, while CloseFile reports it with 1.
  EXPECT_EQ(_lclose(f), 0);
  EXPECT_EQ(qtest::ReadFile(PathOf("C_out.txt")), "data");

  // Only a colon in second place is a drive colon.
  f = _lcreat("ab:c", 0);
  ASSERT_NE(f, nullptr);
  _lclose(f);
  EXPECT_TRUE(qtest::Exists(PathOf("ab:c")));
}

TEST_F(CommonLcreat, ReadAttributeOpensExistingFileForReading) {
  WriteText("exist.txt", "x");
  // Attribute 1 opens the file without truncating it, and the write below is refused with a count
  // of 0. With a missing file the result is null.
  HANDLE f = _lcreat("exist.txt", 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(_lwrite(f, "y", 1), 0u);
  _lclose(f);
  EXPECT_EQ(_lcreat("nothere.txt", 1), nullptr);
}

TEST_F(CommonLcreat, CleanedPathIsCutAt99Characters) {
  std::string longName(150, 'n');
  // Opening succeeds despite the cut, so two long names that share their first 99 characters would
  // refer to the same file.
  HANDLE f = _lcreat(longName.c_str(), 0);
  ASSERT_NE(f, nullptr);
  _lclose(f);
  EXPECT_TRUE(qtest::Exists(PathOf(std::string(99, 'n'))));
  EXPECT_FALSE(qtest::Exists(PathOf(longName)));
}

TEST_F(CommonWin32, SystemAndTempDirectories) {
  char buf[512];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetSystemDirectory(buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");

  const std::string expected = zk::tempItemsDir() + "/";
  ASSERT_NE(expected, "/");
  // rfind with position 0 is a prefix test. It checks that temporary files stay under the test
  // root.
  EXPECT_EQ(expected.rfind(qtest::Root().path, 0), 0u) << expected;

  EXPECT_EQ(GetTempDirPath(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), expected);
  // The size equals the text length, one byte short once the terminator is counted.
  EXPECT_EQ(GetTempDirPath(buf, DWORD(expected.size())), 0);  // no room for the NUL

  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetTempPath(sizeof buf, buf), expected.size());
  EXPECT_EQ(std::string(buf), expected);
  std::memset(buf, 'x', sizeof buf);
  // The return value is the length even when nothing was copied. A caller knows the buffer is
  // filled only if the result is smaller than the size it passed.
  EXPECT_EQ(GetTempPath(DWORD(expected.size()), buf), expected.size());
  EXPECT_EQ(buf[0], 'x');  // not shorter than the size: nothing copied
}

// ---------------------------------------------------------------------------
// Timers, registry shims, miscellaneous

TEST_F(CommonWin32, TimersAndAsyncStubs) {
  EXPECT_EQ(Bits(CreateWaitableTimer(nullptr, 1, "t")), 1u);
  LARGE_INTEGER due{};
  EXPECT_EQ(SetWaitableTimer(reinterpret_cast<HANDLE>(1), &due, 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(CancelIo(nullptr), 1);
}

TEST_F(CommonWin32, RegistryShims) {
  HKEY key = nullptr;
  // Moves the clock on so the tick count is above zero; the opened key is that count, and a zero
  // would look like a null key.
  zk::clock::advance(5'000'000);
  EXPECT_EQ(RegOpenKeyEx(nullptr, "Software\\Any", 0, 0, &key), 0);
  EXPECT_EQ(Bits(key), uintptr_t(TickCount()));
  key = nullptr;
  EXPECT_EQ(RegOpenKey(nullptr, "x", &key), 0);
  EXPECT_NE(key, nullptr);
  // This value and the 77 below are markers: the call reports success but writes to neither
  // output, so callers must set them beforehand.
  HKEY created = reinterpret_cast<HKEY>(0x1234);
  DWORD disposition = 77;
  EXPECT_EQ(RegCreateKeyEx(nullptr, "k", 0, nullptr, 0, 0, nullptr, &created, &disposition), 0);
  EXPECT_EQ(Bits(created), 0x1234u);
  EXPECT_EQ(disposition, 77u);
  const BYTE data[4] = {1, 0, 0, 0};
  // Returns 1, unlike the other registry calls here, which return 0.
  EXPECT_EQ(RegSetValueEx(key, "LogEnabled", 0, 4, data, 4), 1);
  EXPECT_EQ(RegDeleteValue(key, "LogEnabled"), 0);
  EXPECT_EQ(RegCloseKey(key), 0);
}

TEST_F(CommonWin32, MessageBoxWritesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(MessageBox(0, "Lamp failure", "Caption", 0), 1);
  // The text is printed after "MB " between two newlines; the caption is left out.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nMB Lamp failure\n");
  EXPECT_EQ(MessageBeep(0), 1);
  OutputDebugString("nothing happens");
}

TEST_F(CommonWin32, InterlockedExchangeAndVersion) {
  LONG target = 3;
  EXPECT_EQ(InterlockedExchange(&target, 9), 3);
  EXPECT_EQ(target, 9);

  OSVERSIONINFO info;
  // The fill pattern makes any field that the call does not write recognisable.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(GetVersionEx(&info), 1);
  EXPECT_EQ(info.dwPlatformId, 1u);
  EXPECT_EQ(info.dwMajorVersion, 0xABABABABu);  // only the platform id is written
}

TEST_F(CommonWin32, CrtIsValidPointer) {
  int x = 0;
  EXPECT_TRUE(_CrtIsValidPointer(&x, 4, 1));
  EXPECT_FALSE(_CrtIsValidPointer(&x, 0, 1));
  EXPECT_FALSE(_CrtIsValidPointer(nullptr, 4, 1));
}

TEST_F(CommonWin32, ProcessAndThreadIds) {
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), DWORD(gettid()));
  DWORD other = 0;
  std::thread t([&] { other = GetCurrentThreadId(); });
  // Joining first ensures that the other thread's write is finished and visible before it is
  // compared.
  t.join();
  EXPECT_NE(other, GetCurrentThreadId());
}

// ---------------------------------------------------------------------------
// Critical sections

TEST_F(CommonWin32, CriticalSectionIsReentrantForItsHolder) {
  CCriticalSection2 section;
  section.Enter();
  {
    // Enters on construction and leaves at the end of the block, so the outer Enter still needs
    // its own Leave.
    CAutoCriticalSection again(section);  // same thread: no deadlock
  }
  section.Leave();

  CRITICAL_SECTION region = nullptr;
  InitializeCriticalSection(&region);
  ASSERT_NE(region, nullptr);
  // Each Enter is paired with one Leave before the region is deleted.
  EnterCriticalSection(&region);
  EnterCriticalSection(&region);
  LeaveCriticalSection(&region);
  LeaveCriticalSection(&region);
  DeleteCriticalSection(&region);
}

TEST_F(CommonWin32, CriticalSectionExcludesOtherThreads) {
  CCriticalSection2 section;
  std::atomic<bool> otherInside{false};
  // Taken before the thread starts, so the thread cannot get in first.
  section.Enter();
  std::thread t([&] {
    CAutoCriticalSection lock(section);
    otherInside = true;
  });
  // A real wait, independent of the manual clock, giving the thread time to reach the lock. A slow
  // start cannot fail the test, since the flag then stays false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherInside.load());
  // Must precede the join; otherwise each thread would wait for the other forever.
  section.Leave();
  t.join();
  EXPECT_TRUE(otherInside.load());
}

// ---------------------------------------------------------------------------
// MacDebug

TEST_F(CommonWin32, TraceWritesNothingWhileOff) {
  const std::string path = qcommon_detail::MacDebugPath();
  ASSERT_FALSE(path.empty());
  // Clears any earlier trace, so a file found below could only come from the calls in this test.
  std::remove(path.c_str());
  MacDebug::DebugWrite("Initialize Begin");
  MacDebug::DebugValue("Received error", 5);
  EXPECT_FALSE(qtest::Exists(path));
}

TEST_F(CommonWin32, TraceAppendsLinesWhenOn) {
  const std::string path = qcommon_detail::MacDebugPath();
  EXPECT_EQ(path, zk::tempItemsDir() + "/MacDebug.txt");
  std::remove(path.c_str());
  MacDebug::DebugOn(1);
  MacDebug::DebugWrite("Initialize Begin");
  MacDebug::DebugValue("Initialize End status", -1);
  // Switches tracing off again, which is why the next line must be missing from the file.
  MacDebug::DebugState(0);
  MacDebug::DebugWrite("dropped");
  // DebugValue writes the number in decimal and as 32-bit hex, so -1 appears as 0xffffffff.
  EXPECT_EQ(qtest::ReadFile(path), "Initialize Begin\nInitialize End status = -1 (0xffffffff)\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the trace.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CommonWin32, TraceStampsLinesWithDateAndTime) {
  const std::string path = qcommon_detail::MacDebugPath();
  std::remove(path.c_str());
  MacDebug::DebugState(1);
  MacDebug::SetDateStamp(1);
  MacDebug::DebugWrite("Finalize status");
  EXPECT_TRUE(std::regex_match(qtest::ReadFile(path),
                               std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d Finalize status\n)")))
      << qtest::ReadFile(path);
}

TEST_F(CommonWin32, TraceRefusesASymlinkInPlaceOfItsFile) {
  const std::string path = qcommon_detail::MacDebugPath();
  std::remove(path.c_str());
  const std::string victim = PathOf("victim.txt");
  WriteText("victim.txt", "keep");
  // A plain append would follow this link and write into victim.txt.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  MacDebug::DebugOn(1);
  MacDebug::DebugWrite("must not land in the victim");
  EXPECT_EQ(qtest::ReadFile(victim), "keep");
  // Removes the link itself, not its target, so later trace tests do not find it in the way.
  std::remove(path.c_str());
}

TEST_F(CommonWin32, ResetHookRestoresLoadValues) {
  // Changes each piece of state away from its load value first, so the checks after the reset
  // cannot pass by accident.
  SetLastError(12);
  CreateEvent(nullptr, 0, 0, nullptr);
  MacDebug::DebugOn(1);
  MacDebug::SetDateStamp(1);
  qcommon_test_reset();
  EXPECT_EQ(GetLastError(), 0u);
  // Without the reset the counter would go on to 0xDEAD0002.
  EXPECT_EQ(Bits(CreateEvent(nullptr, 0, 0, nullptr)), 0xDEAD0001u);
  EXPECT_EQ(MacDebug::m_bDebugState, 0);
  EXPECT_EQ(MacDebug::m_bTime, 0);
}

}  // namespace
