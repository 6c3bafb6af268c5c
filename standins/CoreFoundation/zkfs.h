// Small file helpers shared by the property-list, preference and bundle code.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "zkpath.h"

namespace zk::detail {

// mkdir -p; the last folder gets `mode`, missing parents 0755.
ZKCF_API bool makeDirs(const std::string& path, unsigned int mode);
// Reads a regular file of at most maxBytes. A FIFO or device is refused
// without blocking; a larger file is an error, never a truncated read.
ZKCF_API bool readFile(const std::string& path, size_t maxBytes, std::string& out, std::string* error);
// Replaces the file atomically: a temporary in the same folder, flushed to
// disk, then renamed over the target. The file gets exactly `mode`.
ZKCF_API bool writeFileAtomic(const std::string& path, std::string_view bytes, unsigned int mode,
                              std::string* error);
// The same, but the new file keeps the owner, group and mode of the regular
// file it replaces (a new file gets `mode`); when the owner cannot be kept
// (only a privileged process may give a file away) nothing is replaced.
ZKCF_API bool replaceFileKeepingOwner(const std::string& path, std::string_view bytes, unsigned int mode,
                                      std::string* error);

}  // namespace zk::detail
