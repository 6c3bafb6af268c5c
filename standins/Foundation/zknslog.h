// The system-log sink behind NSLog: one entry per call, the message text
// exactly as given (newlines kept, nothing prefixed), written to stderr by
// default or handed to syslog(3). Tests install a capture hook and see the
// entries instead.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "zkobject.h"

namespace zk::ns {

enum class LogTarget { Stderr, Syslog };

// Writes one entry. On stderr the entry is followed by one newline, so that
// entries stay apart; the text itself is never changed.
ZKNS_API void NSLog(std::string_view message);
// Where entries go when no capture hook is set (stderr at start).
ZKNS_API void setLogTarget(LogTarget target);
// While a hook is set every entry goes to it alone; an empty function
// removes it. The hook runs under the sink's lock: it must not log.
ZKNS_API void setLogCapture(std::function<void(const std::string&)> hook);

}  // namespace zk::ns
