// Settable facts about the system: its version number, the user's preferred
// language, wall-clock dates. Tests set them per test.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "zkvalue.h"

namespace zk::ns::sys {

// Operating-system version as 0x<major><minor><patch> (0x1060 for 10.6.0).
// Default 0x1060; test builds also read ZK_SYSVERSION (hex) once.
ZKNS_API uint32_t version();
ZKNS_API void setVersion(uint32_t v);

// The user's first preferred language: the value set by setPreferredLanguage,
// else the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG, each
// without ".codeset" and "@modifier"; none for "C", "POSIX" or empty.
ZKNS_API std::optional<std::string> preferredLanguage();
ZKNS_API void setPreferredLanguage(std::optional<std::string> lang);
ZKNS_API void clearPreferredLanguage();

// Current wall-clock date (through zk::clock).
ZKNS_API Date now();
// Seconds of monotonic time (through zk::clock), for ages and deadlines.
ZKNS_API double monotonicSeconds();
// The platform's "distant future" (4001-01-01 00:00:00 UTC, in seconds since
// the 2001 reference date) and the seconds from now until then: the time-out
// that means "no time-out".
constexpr double kDistantFutureAbsolute = 63113904000.0;
ZKNS_API double secondsUntilDistantFuture();

}  // namespace zk::ns::sys

namespace zk::ns {
// Dates in text: "YYYY-MM-DD HH:MM:SS ±HHMM". Written in UTC ("+0000").
ZKNS_API std::string dateText(Date d);
ZKNS_API std::optional<Date> parseDateText(const std::string& s);
}  // namespace zk::ns
