// The process-wide, reference-counted scanner session.
//
// A device module serves one scanner per process. IScanner::OpenScannerSession
// opens or joins the one session, CloseScannerSession leaves it, and every
// other operation finds it through s_pSession (not through the session id it
// is given). The id handed to the host is the session's address, cut to 32
// bits, and never 0 (see operator new); only logs read it back.
//
// The template is header-only and compiled inside each module over that
// module's own State, which lives in the module's namespace. Module code is
// built with hidden visibility, so each module's s_pSession stays its own
// even when several modules share one process.
//
// Assertion setting, chosen per module before including this header:
//   QUILLON_SESSION_ASSERT 0  no check (the default)
//                          1  a count below 0 stops the process through the
//                             platform's assertion handler
//                          2  a count below 0 prints the failed assertion to
//                             the error output and aborts
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__GLIBC__)
// The C library's assertion handler; <assert.h> hides it under NDEBUG, but a
// module that asks for the check wants it whatever the build type.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept;
#endif

#include "WinTypes.h"

#ifndef QUILLON_SESSION_ASSERT
#define QUILLON_SESSION_ASSERT 0
#endif

// Held in every live session; anything else is not a session.
inline constexpr DWORD QUILLON_SESSION_MARKER = 0xF1E2D3C4u;
// The name field, NUL included.
inline constexpr int QUILLON_SESSION_NAME_SIZE = 260;

namespace quillon_session_detail {

// One instantiation per assertion setting, so that modules (and tests) built
// with different settings never share a definition.
template <int Setting>
[[noreturn]] void FailCountAssertion(const char* file, unsigned line, const char* function) {
  if constexpr (Setting == 2) {
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, "m_nReferenceCount >= 0");
    std::fflush(stderr);
    std::abort();
  } else {
#if defined(__GLIBC__)
    __assert_fail("m_nReferenceCount >= 0", file, line, function);
#else
    std::fprintf(stderr, "Assertion failed: (m_nReferenceCount >= 0), function %s, file %s, line %u.\n",
                 function, file, line);
    std::abort();
#endif
  }
}

}  // namespace quillon_session_detail

template <class State>
class CScannerSession {
  // The state is created with all bytes 0 and destroyed without running any
  // code of its own: the module releases what the state owns before it
  // deletes the session.
  static_assert(std::is_trivially_copyable_v<State>, "session state must be a plain record");

 public:
  LONG m_nReferenceCount;  // opens not yet closed; 1 after the first open
  DWORD m_dwMarker;        // QUILLON_SESSION_MARKER while live
  State m_State;
  char m_szName[QUILLON_SESSION_NAME_SIZE];  // the first open's name; read by no operation

  // The one session, or null while none is open.
  static inline CScannerSession* s_pSession = nullptr;

#if defined(ZK_TEST_BUILD)
  // Test builds: where the session's block comes from, so a test can hand out
  // blocks on a 4 GiB boundary. Null means the global allocator.
  static inline void* (*s_pfnTestAllocate)(std::size_t) = nullptr;
  static inline void (*s_pfnTestFree)(void*) = nullptr;
#endif

  // The host's id is the address cut to 32 bits, and an id of 0 means "no
  // session" to every module. An allocator may put a block on a 4 GiB
  // boundary (ThreadSanitizer's puts the first block of each size there), so
  // the session sits a step inside a larger block, two steps when one step
  // would still leave the low 32 bits 0. The byte just before the session
  // says how far in it sits.
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    constexpr std::size_t kStep = alignof(std::max_align_t);
    unsigned char* block = static_cast<unsigned char*>(AllocateBlock(size + 2 * kStep));
    if (block == nullptr) return nullptr;
    std::size_t offset = kStep;
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block + offset)) == 0) offset += kStep;
    block[offset - 1] = static_cast<unsigned char>(offset);
    return block + offset;
  }
  static void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    unsigned char* session = static_cast<unsigned char*>(p);
    FreeBlock(session - session[-1]);
  }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

  CScannerSession(const CScannerSession&) = delete;
  CScannerSession& operator=(const CScannerSession&) = delete;

  // Releases nothing.
  virtual ~CScannerSession() {}

  // Opens the session or joins the open one. A new session gets count 1,
  // the marker, a zeroed state and a copy of the name (cut to 259
  // characters; a null name is taken as empty); a joined session only
  // counts, and keeps its first name. The new count is written to *count
  // when count is given. Answers the session, or null (count 0) when none
  // could be allocated.
  static CScannerSession* OpenSession(const char* name, int* count) {
    if (s_pSession == nullptr) {
      CScannerSession* session = new (std::nothrow) CScannerSession(name);
      if (session == nullptr) {
        if (count != nullptr) *count = 0;
        return nullptr;
      }
      s_pSession = session;
    } else {
      ++s_pSession->m_nReferenceCount;
    }
    if (count != nullptr) *count = s_pSession->m_nReferenceCount;
    return s_pSession;
  }

  // Leaves the session: answers 0 and changes nothing for an object without
  // the marker; otherwise counts down, writes the new count to *count when
  // given, clears s_pSession when no reference is left, and answers 1.
  // Deleting the object then is the caller's job.
  int CloseSession(int* count) {
    if (m_dwMarker != QUILLON_SESSION_MARKER) return 0;
    --m_nReferenceCount;
#if QUILLON_SESSION_ASSERT
    if (!(m_nReferenceCount >= 0)) {
      quillon_session_detail::FailCountAssertion<QUILLON_SESSION_ASSERT>(__FILE__, __LINE__, __func__);
    }
#endif
    if (count != nullptr) *count = m_nReferenceCount;
    if (m_nReferenceCount <= 0 && s_pSession == this) s_pSession = nullptr;
    return 1;
  }

  bool IsValid() const { return m_dwMarker == QUILLON_SESSION_MARKER; }

  // The open session when there is one and it carries the marker, else null.
  static CScannerSession* Current() {
    return (s_pSession != nullptr && s_pSession->IsValid()) ? s_pSession : nullptr;
  }

  // The id the host receives: the session's address cut to 32 bits.
  DWORD SessionId() const { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }

 private:
  static void* AllocateBlock(std::size_t size) noexcept {
#if defined(ZK_TEST_BUILD)
    if (s_pfnTestAllocate != nullptr) return s_pfnTestAllocate(size);
#endif
    return ::operator new(size, std::nothrow);
  }
  static void FreeBlock(void* block) noexcept {
#if defined(ZK_TEST_BUILD)
    if (s_pfnTestFree != nullptr) return s_pfnTestFree(block);
#endif
    ::operator delete(block);
  }

  explicit CScannerSession(const char* name)
      : m_nReferenceCount(1), m_dwMarker(QUILLON_SESSION_MARKER), m_State(), m_szName() {
    std::memset(static_cast<void*>(&m_State), 0, sizeof(m_State));
    if (name != nullptr) {
      std::strncpy(m_szName, name, sizeof(m_szName) - 1);
      m_szName[sizeof(m_szName) - 1] = '\0';
    }
  }
};
