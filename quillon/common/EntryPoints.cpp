// The entry points over the module's one CScanner (see EntryPoints.h).
#include "EntryPoints.h"

#include <new>

#ifdef QUILLON_MODULE_HEADER
#include QUILLON_MODULE_HEADER
#else
#include "QuillonModule.h"
#endif

namespace {

WORD m_pid = 0;
QuillonModuleScanner* m_pCScanner = nullptr;

}  // namespace

extern "C" {

WORD SetProductID(WORD wProductID) {
  m_pid = wProductID;
  return m_pid;
}

int OpenMacQuillon(InterfaceTable* pTable) {
  if (pTable == nullptr) return 0;

  QuillonModuleScanner* scanner = new (std::nothrow) QuillonModuleScanner();
  if (scanner == nullptr) return 0;
  // The host calls CloseMacQuillon before opening again. If it does not, the
  // earlier object is replaced here and never destroyed: its interfaces may
  // still sit in a table the host holds.
  m_pCScanner = scanner;

  InterfaceTable local{};
  m_pCScanner->GetInterfaces(local, m_pid);

  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    pTable->pInterface[slot] = slot < QUILLON_PUBLISHED_SLOTS ? local.pInterface[slot] : nullptr;
  }
  return 1;
}

int CloseMacQuillon(void) {
  if (m_pCScanner != nullptr) {
    // The pointer's type is the object's complete type, so a CScanner
    // without a virtual destructor is destroyed correctly as well.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
#endif
    delete m_pCScanner;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  }
  m_pCScanner = nullptr;
  return 1;
}

}  // extern "C"
