/*
 * Defines the marker that exports a class from a shared library.
 */
#pragma once
#if defined(__GNUC__)
#define ZKAK_API __attribute__((visibility("default")))
#else
#define ZKAK_API
#endif
