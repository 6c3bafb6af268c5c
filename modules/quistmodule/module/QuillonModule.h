// Plugs quistmodule's interface object into the common entry unit.
#pragma once

#include "CScanner.h"

using QuillonModuleScanner = quistmodule::CScanner;
