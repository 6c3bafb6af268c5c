// Tells the common entry unit which class is this module's CScanner.
#pragma once

#include "ShellScanner.h"

using QuillonModuleScanner = shellmodule::CScanner;
