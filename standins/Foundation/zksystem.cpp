/*
 * Keeps process-wide settings for version and language under one mutex, with explicit settings
 * taking precedence over the environment. It also reads the clock and converts dates, held as
 * seconds since 1970, to and from text.
 */
#include "zksystem.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "zkclock.h"

namespace zk::ns::sys {

namespace {
std::mutex g_mutex;
// Once true, the environment is no longer consulted for the version.
bool g_versionSet = false;
uint32_t g_version = 0x1060;
// Separate from the value, because an explicit "no language" is a valid setting and must also
// block the environment.
bool g_langSet = false;
std::optional<std::string> g_lang;

std::optional<std::string> fromEnv(const char* name, bool firstOfList) {
  const char* v = getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s = v;
  if (firstOfList) s = s.substr(0, s.find(':'));
  // A missing separator makes find return npos, which keeps the whole string.
  // "de_DE.UTF-8@euro:en" from a list becomes "de_DE.UTF-8@euro", then "de_DE".
  s = s.substr(0, s.find('.'));
  s = s.substr(0, s.find('@'));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  return s;
}
}  // namespace

uint32_t version() {
  std::lock_guard<std::mutex> g(g_mutex);
#ifdef ZK_TEST_BUILD
  if (!g_versionSet) {
    g_versionSet = true;
    if (const char* e = getenv("ZK_SYSVERSION")) g_version = static_cast<uint32_t>(strtoul(e, nullptr, 16));
  }
#endif
  return g_version;
}

void setVersion(uint32_t v) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_versionSet = true;
  g_version = v;
}

std::optional<std::string> preferredLanguage() {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_langSet) return g_lang;
  }
  if (auto l = fromEnv("LANGUAGE", true)) return l;
  for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto l = fromEnv(n, false)) return l;
  return std::nullopt;
}

void setPreferredLanguage(std::optional<std::string> lang) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_langSet = true;
  g_lang = std::move(lang);
}

void clearPreferredLanguage() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_langSet = false;
  g_lang.reset();
}

Date now() { return Date{zk::clock::wallSeconds()}; }
double monotonicSeconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }

double secondsUntilDistantFuture() {
  return kDistantFutureAbsolute - (zk::clock::wallSeconds() - 978307200.0);
}

}  // namespace zk::ns::sys

namespace zk::ns {

std::string dateText(Date d) {
  // Dates come from outside files: one beyond any calendar (or not a number)
  // is written as the reference date rather than overflowing the conversion.
  if (!(d.seconds > -1e14 && d.seconds < 1e14)) d.seconds = 0;
  time_t t = static_cast<time_t>(d.seconds);
  // The cast rounds towards zero, so times before 1970 need a step down: -0.5 becomes 0, then -1,
  // giving 23:59:59 instead of midnight.
  if (static_cast<double>(t) > d.seconds) --t;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Date> parseDateText(const std::string& s) {
  int Y, M, D, h, m, sec, n = 0;
  char sign;
  unsigned off;
  if (sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4u%n", &Y, &M, &D, &h, &m, &sec, &sign, &off, &n) != 8)
    return std::nullopt;
  // The %n count is not part of sscanf's result; comparing it with the length rejects trailing
  // text.
  if (static_cast<size_t>(n) != s.size() || (sign != '+' && sign != '-')) return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60 || off % 100 > 59) return std::nullopt;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  // The offset is read as HHMM: 130 gives 1 * 3600 + 30 * 60 = 5400 s. East of UTC is ahead, so it
  // is subtracted: 12:00 +0130 is 10:30 UTC.
  long offs = static_cast<long>(off / 100 * 3600 + off % 100 * 60);
  return Date{static_cast<double>(t - (sign == '+' ? offs : -offs))};
}

}  // namespace zk::ns
