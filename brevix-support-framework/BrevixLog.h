// Brevixkit's and Keeplive's system-log lines: the suite's NSLog sink (the
// exact text with its newlines, stderr or syslog(3)); while a test's capture
// hook is set, lines go to it alone.
#pragma once
#include <functional>
#include <string>

namespace brevix {

void systemLog(const std::string& text);
// Test hook (empty: none). It runs under the sink's lock and must not log.
void setLogCapture(std::function<void(const std::string&)> capture);

}  // namespace brevix
