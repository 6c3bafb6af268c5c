// Everything a device module or host needs of the Quillon contract: the
// fixed-width types, records and constants, interfaces and interface table,
// result codes and device errors.
#pragma once

#include "WinTypes.h"
#include "QuillonRecords.h"
#include "QuillonInterfaces.h"
#include "QuillonErrors.h"
