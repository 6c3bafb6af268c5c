// Shared declarations of Core: the export marker, the platform types Core
// works with, and the logging entry points every class uses.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "zkformat.h"
#include "zkobject.h"
#include "zkvalue.h"

#if defined(__GNUC__)
#define DM_EXPORT __attribute__((visibility("default")))
#else
#define DM_EXPORT
#endif

using zk::ns::Bytes;
using zk::ns::Object;
using zk::ns::Ref;
using zk::ns::Value;
using zk::ns::WeakRef;

// Text or none.
using OptString = std::optional<std::string>;

// True when the level file exists and names a level word.
DM_EXPORT bool DMIsLoggingEnabled();
// Writes one message through the calling thread's current logger, or the
// default logger. level: a level word ("errors", "warnings", "debug", ...).
DM_EXPORT void REZLogArgs(const OptString& level, std::string_view format,
                          const std::vector<zk::ns::FormatArg>& args);

template <class... A>
void REZLog(const OptString& level, std::string_view format, const A&... args) {
  REZLogArgs(level, format, std::vector<zk::ns::FormatArg>{zk::ns::FormatArg(args)...});
}

// Logs only when logging is on, as every Core caller does.
#define DM_LOG(level, ...)                         \
  do {                                             \
    if (DMIsLoggingEnabled()) REZLog(level, __VA_ARGS__); \
  } while (0)
