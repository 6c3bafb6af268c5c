/*
 * Defines the static whose constructor creates the scratch root at load.
 */
#include "TestEnv.h"

__attribute__((init_priority(101))) qtest::RootAtLoad g_qtestRootAtLoad;
