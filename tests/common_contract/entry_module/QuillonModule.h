// A CScanner for testing the entry unit on its own: it counts its objects,
// records the product id it is given, fills chosen slots with its own
// address, and its allocation can be made to fail. Like one of the real
// modules it implements an interface but has no virtual destructor.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>

#include "QuillonInterfaces.h"

namespace entrytest {

struct Control {
  static inline bool failNextAllocation = false;
  static inline int live = 0;
  static inline int destroyed = 0;
  static inline int getInterfacesCalls = 0;
  static inline WORD lastProductID = 0xFFFF;
  static inline const void* lastDestroyed = nullptr;
};

class CScanner : public ILampTimer {
 public:
  HRESULT SetLampTimer(DWORD, WORD, DWORD* pdwError) override {
    if (pdwError == nullptr) return E_POINTER;
    *pdwError = 0;
    return S_OK;
  }

  CScanner() { ++Control::live; }
  ~CScanner() {
    --Control::live;
    ++Control::destroyed;
    Control::lastDestroyed = this;
  }

  // Publishes itself in slots 0 and 35, and in 36 and 59, which the entry
  // unit must not hand on.
  int GetInterfaces(InterfaceTable& table, WORD wProductID) {
    ++Control::getInterfacesCalls;
    Control::lastProductID = wProductID;
    for (void*& slot : table.pInterface) slot = nullptr;
    for (int slot : {0, 35, 36, 59}) table.pInterface[slot] = static_cast<ILampTimer*>(this);
    return 1;
  }

  static void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    if (Control::failNextAllocation) {
      Control::failNextAllocation = false;
      return nullptr;
    }
    return ::operator new(size, tag);
  }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
};

}  // namespace entrytest

using QuillonModuleScanner = entrytest::CScanner;
