// The decoded event log a simulated device keeps for tests: bounded (the
// oldest events are dropped past the limit; a limit of 0 keeps nothing), read
// whole, by kind, or as text. Event has a member `kind`. Not locked: the
// device holds its own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zksim {

template <class Event>
class EventLog {
 public:
  explicit EventLog(size_t limit) : limit_(limit) {}

  // False at a limit of 0: the caller need not even make the event (reading
  // the clock for its time advances a manual clock with a quantum).
  bool keeps() const { return limit_ != 0; }
  void push(Event e) {
    if (limit_ == 0) return;
    while (events_.size() >= limit_) events_.pop_front();
    events_.push_back(std::move(e));
  }

  std::vector<Event> all() const { return std::vector<Event>(events_.begin(), events_.end()); }
  template <class Kind>
  std::vector<Event> of(Kind kind) const {
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  template <class Kind>
  size_t count(Kind kind) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  void clear() { events_.clear(); }
  void setLimit(size_t limit) {
    limit_ = limit;
    while (events_.size() > limit_) events_.pop_front();
  }
  // The last lastN events, one a line as describe gives them.
  std::string text(size_t lastN, std::string (*describe)(const Event&)) const {
    std::string out;
    size_t from = events_.size() > lastN ? events_.size() - lastN : 0;
    for (size_t i = from; i < events_.size(); ++i) out += describe(events_[i]) + "\n";
    return out;
  }

 private:
  size_t limit_;
  std::deque<Event> events_;
};

// The tail of an event's line: up to maxBytes of its data in hex within
// brackets (" ..." where more followed), then its text.
inline void appendEventDetail(std::string& line, const std::vector<uint8_t>& data, size_t maxBytes,
                              const std::string& text) {
  if (!data.empty()) {
    char buf[8];
    line += " [";
    for (size_t i = 0; i < data.size() && i < maxBytes; ++i) {
      std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
      line += buf;
    }
    if (data.size() > maxBytes) line += " ...";
    line += "]";
  }
  if (!text.empty()) line += " " + text;
}

}  // namespace zksim
