// The three C entry points every device module exports, and how a module
// plugs its CScanner into them.
//
// The host binds SetProductID, OpenMacQuillon and CloseMacQuillon by name,
// tells the module which USB product it found, obtains the module's
// interfaces in its InterfaceTable and finally releases them. The unit
// behind these functions (EntryPoints.cpp, path in the CMake cache variable
// QCOMMON_ENTRY_SOURCE) is the same in every module and is compiled inside
// each module against that module's CScanner:
//
//   - the module puts a header named "QuillonModule.h" on the unit's include
//     path (or names another one in the macro QUILLON_MODULE_HEADER);
//   - that header declares `using QuillonModuleScanner = <ns>::CScanner;`
//     at global scope;
//   - the class is default-constructible and has
//       int GetInterfaces(InterfaceTable& table, WORD wProductID);
//     which sets all 60 slots to null and then stores the address of each
//     interface it publishes (static_cast<IXxx*>(this)) in its slot.
//
// The object is destroyed as that class, so a CScanner without a virtual
// destructor is destroyed correctly too.
#pragma once

#include "QuillonInterfaces.h"
#include "WinTypes.h"

#if defined(__GNUC__)
#define QUILLON_ENTRY_API __attribute__((visibility("default")))
#else
#define QUILLON_ENTRY_API
#endif

extern "C" {

// Stores the USB product id for the next OpenMacQuillon and answers it. The
// id is 0 until the host calls this.
QUILLON_ENTRY_API WORD SetProductID(WORD wProductID);

// Creates the module's CScanner and fills the host's table: slots 0-35 as
// the module publishes them, 36-59 null. Answers 1, or 0 when the table
// pointer is null or no CScanner could be created; the table and any
// CScanner already held are then left as they were.
QUILLON_ENTRY_API int OpenMacQuillon(InterfaceTable* pTable);

// Destroys the module's CScanner, if there is one, and forgets it. Always 1.
// It neither checks nor closes the scanner session.
QUILLON_ENTRY_API int CloseMacQuillon(void);

}  // extern "C"

// Function types the host binds by name.
using PFN_SetProductID = WORD (*)(WORD);
using PFN_OpenMacQuillon = int (*)(InterfaceTable*);
using PFN_CloseMacQuillon = int (*)(void);
