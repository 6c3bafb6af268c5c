// Plugs picturefeed's scanner object into the common entry unit.
#pragma once

#include "CScanner.h"

using QuillonModuleScanner = picturefeed::CScanner;
