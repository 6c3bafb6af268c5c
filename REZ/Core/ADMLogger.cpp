/*
 * Appends levelled, time-stamped lines to log files, with loggers for the same path sharing one
 * descriptor. REZLogArgs takes the logger on top of the calling thread's stack, or the process
 * default, and hands it the message; the logger compares levels first and formats and writes just
 * what passes. A registry of weak references, guarded by the lock in LoggerState, finds a live
 * logger by its path. A logger without a level of its own takes the word from the level file at
 * the moment of printing, so a running process can be switched to another level.
 */
#include "ADMLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "ADMFoundationExtensions.h"
#include "zkclock.h"
#include "zknsbundle.h"
#include "zkpath.h"
#include "zktext.h"

const std::string kDMLogConfigPath = "/var/log/zkio/REZLogLevel";
const std::string kDMLogLevelEnvironment = "DMLogLevel";
const std::string kDMLogPoolThreadLogsKey = "DMLogPoolThreadLogs";

namespace {
struct LoggerState {
  // Recursive because defaultLogger() holds it while create() takes it again, and because the
  // deleter in makeImp() may run on a thread that already holds it.
  std::recursive_mutex lock;
  // Path -> logger; holds no reference. The raw pointer tells a dying
  // logger whether the entry is still its own.
  std::map<std::string, std::pair<WeakRef<ADMLoggerImp>, const ADMLoggerImp*>> registry;
  // A strong reference, unlike the registry's, so the default logger lives on once made.
  Ref<ADMLogger> defaultLogger;
  Ref<ADMObjectCache> levelCache = ADMObjectCache::objectCache();
};
LoggerState& state() {
  static LoggerState* s = new LoggerState;  // used by loggers that outlive static destruction
  return *s;
}

// A message passes when its value is not above the threshold's: with threshold "errors" (4),
// "info" (2) is written and "debug" (5) is dropped.
struct Level {
  uint64_t value;
  const char* prefix;
};
const std::map<std::string, Level>& levels() {
  static const std::map<std::string, Level> t = {
      {"nolog", {1, nullptr}},   {"info", {2, "I "}},  {"warnings", {3, "W "}},
      {"errors", {4, "E "}},     {"debug", {5, "D "}}, {"debug2", {6, "D "}}};
  return t;
}
// Larger than all values in the table, so a message with an unlisted level fails against any
// listed threshold.
constexpr uint64_t kUnlisted = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string processName() { return program_invocation_short_name; }

std::string timeStamp() {
  double wall = zk::clock::wallSeconds();
  time_t t = static_cast<time_t>(wall);
  // Milliseconds are the fraction cut off by the cast above: 12.0425 gives t = 12 and ms = 42. The
  // clamps keep the field at three digits.
  long ms = static_cast<long>((wall - static_cast<double>(t)) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Strong references: a logger stays alive while it is on some thread's stack. Being per thread,
// the stack needs no lock.
thread_local std::vector<Ref<ADMLogger>> t_stack;

Ref<ADMLoggerImp> makeImp() {
  // The deleter takes the logger lock and drops the registry entry first, so
  // a lookup never hands out a logger that is being destroyed.
  return Ref<ADMLoggerImp>(new ADMLoggerImp, [](ADMLoggerImp* p) {
    LoggerState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (p->logFile()) {
      auto it = s.registry.find(*p->logFile());
      // Another thread may have put a new logger under this path after the last reference went but
      // before the lock was taken. Comparing pointers leaves that newer entry in place.
      if (it != s.registry.end() && it->second.second == p) s.registry.erase(it);
    }
    delete p;
  });
}
}  // namespace

// ---- creation ----
std::string ADMLogger::defaultLogFilePath() {
  return zk::zkpath(zk::ns::format("/var/log/zkio/REZ_%@.log", processName()));
}

Ref<ADMLogger> ADMLogger::create() { return createWithLogLevel(std::nullopt, std::nullopt); }
Ref<ADMLogger> ADMLogger::createWithLogLevel(const OptString& level) { return createWithLogLevel(level, std::nullopt); }

Ref<ADMLogger> ADMLogger::createWithLogLevel(const OptString& level, const OptString& logFile) {
  LoggerState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::string path = logFile ? *logFile : defaultLogFilePath();
  auto it = s.registry.find(path);
  // An expired entry can still be here when its deleter is waiting for the lock. lock() then gives
  // null, and the code below opens the file anew and overwrites the entry.
  if (it != s.registry.end())
    if (auto existing = it->second.first.lock()) return existing;  // keeps its own level
  int fd = createLogFileIfNeeded(path);
  if (fd < 0) return makeImp();  // unregistered, no file: discards every line
  Ref<ADMLoggerImp> imp = std::static_pointer_cast<ADMLoggerImp>(createWithLogLevelFileHandle(level, fd));
  imp->_logFile = path;
  s.registry[path] = {imp, imp.get()};
  return imp;
}

// The descriptor and the mutex are set together here, so a logger that came straight from
// makeImp() has neither and its print call returns before writing.
Ref<ADMLogger> ADMLogger::createWithLogLevelFileHandle(const OptString& level, int fd) {
  if (fd < 0) return nullptr;
  Ref<ADMLoggerImp> imp = makeImp();
  imp->_logLevel = level;
  imp->_fileHandle = fd;
  imp->_lock = std::make_unique<std::mutex>();
  return imp;
}

ADMLoggerImp::~ADMLoggerImp() {
  if (_fileHandle >= 0) ::close(_fileHandle);
}

int ADMLogger::createLogFileIfNeeded(const std::string& path) {
  if (zk::ns::fs::isFolder(path)) return -1;
  // Appending without following links: two writers never overwrite each
  // other's lines, and a planted link cannot redirect the log.
  return zk::openAppendPrivate(path);
}

Ref<ADMLogger> ADMLogger::defaultLogger() {
  LoggerState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (!s.defaultLogger) s.defaultLogger = create();
  return s.defaultLogger;
}

uint64_t ADMLogger::levelValueFromString(const OptString& word) {
  if (!word) return kUnlisted;
  auto it = levels().find(*word);
  return it == levels().end() ? kUnlisted : it->second.value;
}

OptString ADMLogger::infoPrefixFromString(const OptString& word) {
  if (!word) return std::nullopt;
  auto it = levels().find(*word);
  if (it == levels().end() || !it->second.prefix) return std::nullopt;
  return std::string(it->second.prefix);
}

// Just a non-empty word is cached. A missing or blank file is read again on the next call, so
// switching logging on takes effect at once, while a changed word may wait for the cached one to
// expire.
OptString ADMLogger::environmentLogLevel() {
  LoggerState& s = state();
  Value cached = s.levelCache->cachedObjectForKey(Value(kDMLogLevelEnvironment), 5.0);
  if (cached.isString()) return cached.str();
  Value bytes = zk::ns::fs::readFile(zk::zkpath(kDMLogConfigPath), 4096);
  if (!bytes.isData()) return std::nullopt;
  std::string word = zk::ns::text::trim(std::string(bytes.bytes().begin(), bytes.bytes().end()),
                                        zk::ns::text::isWhiteOrNewline);
  if (word.empty()) return std::nullopt;
  s.levelCache->cacheObject(Value(word), Value(kDMLogLevelEnvironment));
  return word;
}

// ---- writing ----
void ADMLoggerImp::startLogging() { ADMLoggerPool::addLogger(std::static_pointer_cast<ADMLogger>(shared_from_this())); }
void ADMLoggerImp::endLogging() {
  ADMLoggerPool::removeLogger(std::static_pointer_cast<ADMLogger>(shared_from_this()));
}

void ADMLoggerImp::printWithLevelArguments(const OptString& level, std::string_view format,
                                           const std::vector<zk::ns::FormatArg>& args) {
  uint64_t a = levelValueFromString(level);
  if (_logLevel) {
    uint64_t b = levelValueFromString(_logLevel);
    // An own level that is not in the table lets everything through; an unlisted or missing
    // environment level below does the opposite and drops everything.
    if (b != kUnlisted && a > b) return;
  } else {
    uint64_t b = levelValueFromString(environmentLogLevel());
    if (b == kUnlisted || a > b) return;
  }
  if (_fileHandle < 0 || !_lock) return;
  std::string textOut = zk::ns::formatArgs(format, args);
  OptString prefix = infoPrefixFromString(level);
  // A level without a prefix ("nolog", unlisted words) writes "(null)" there.
  std::string line = zk::ns::format("%@ [%@] %@\n", prefix ? Value(*prefix) : Value(), timeStamp(), textOut);
  // Taken after formatting, and held over the whole loop so that a line needing several partial
  // writes is not mixed with another thread's line.
  std::lock_guard<std::mutex> g(*_lock);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(_fileHandle, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the line is lost; the logger stays usable
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// ---- per-thread stack ----
void ADMLoggerPool::addLogger(const Ref<ADMLogger>& logger) {
  if (!logger) return;
  if (t_stack.capacity() < 5) t_stack.reserve(5);
  t_stack.push_back(logger);
}

// Searches from the bottom, so for a logger added twice the older entry goes: [A, B, A] becomes
// [B, A] and A stays current. It must run on the thread that added the logger.
void ADMLoggerPool::removeLogger(const Ref<ADMLogger>& logger) {
  for (auto it = t_stack.begin(); it != t_stack.end(); ++it) {
    if (it->get() == logger.get()) {
      t_stack.erase(it);
      return;
    }
  }
}

Ref<ADMLogger> ADMLoggerPool::lastLogger() { return t_stack.empty() ? nullptr : t_stack.back(); }

// ---- C functions ----
bool DMIsLoggingEnabled() {
  struct stat st;
  // Checked before the cached word, so deleting the level file turns this answer to false at once,
  // even while the word is still cached.
  if (::stat(zk::zkpath(kDMLogConfigPath).c_str(), &st) != 0) return false;
  return ADMLogger::environmentLogLevel().has_value();
}

void REZLogArgs(const OptString& level, std::string_view format, const std::vector<zk::ns::FormatArg>& args) {
  Ref<ADMLogger> logger = ADMLoggerPool::lastLogger();
  if (!logger) logger = ADMLogger::defaultLogger();
  if (!logger) return;
  logger->printWithLevelArguments(level, format, args);
}
