// Brevixkit's system-log lines, behind one function so that the suite's log
// sink can take its place: the exact text with its newlines, on stderr, and
// to a capture hook that tests install.
#pragma once
#include <functional>
#include <string>

namespace brevix {

void systemLog(const std::string& text);
// Test hook: every line also goes here (empty: none). Thread-safe.
void setLogCapture(std::function<void(const std::string&)> capture);

}  // namespace brevix
