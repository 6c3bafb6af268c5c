// Core's diagnostic log: loggers that append lines to a text file, a per-
// thread stack of current loggers, and the level word read from the level
// file (cached for 5 seconds).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "ADMCoreBase.h"

DM_EXPORT extern const std::string kDMLogConfigPath;         // "/var/log/zkio/REZLogLevel"
DM_EXPORT extern const std::string kDMLogLevelEnvironment;   // "DMLogLevel"
DM_EXPORT extern const std::string kDMLogPoolThreadLogsKey;  // "DMLogPoolThreadLogs"

// The abstract front; every creation yields an ADMLoggerImp.
class DM_EXPORT ADMLogger : public Object {
 public:
  // init: no own level, the process's default log file.
  static Ref<ADMLogger> create();
  static Ref<ADMLogger> createWithLogLevel(const OptString& level);
  // The registered logger of that path (none = default log file).
  static Ref<ADMLogger> createWithLogLevel(const OptString& level, const OptString& logFile);
  // An unregistered logger on an open descriptor (taken over); null for fd < 0.
  static Ref<ADMLogger> createWithLogLevelFileHandle(const OptString& level, int fd);

  virtual void startLogging() {}
  virtual void endLogging() {}
  virtual void printWithLevelArguments(const OptString&, std::string_view,
                                       const std::vector<zk::ns::FormatArg>&) {}
  template <class... A>
  void printWithLevel(const OptString& level, std::string_view format, const A&... args) {
    printWithLevelArguments(level, format, std::vector<zk::ns::FormatArg>{zk::ns::FormatArg(args)...});
  }

  static OptString environmentLogLevel();
  // An open descriptor for appending, or -1.
  static int createLogFileIfNeeded(const std::string& path);
  static Ref<ADMLogger> defaultLogger();
  // INT64_MAX (the not-found marker) for an unlisted or missing word.
  static uint64_t levelValueFromString(const OptString& word);
  static OptString infoPrefixFromString(const OptString& word);
  // The process's default log file path.
  static std::string defaultLogFilePath();
  std::string className() const override { return "ADMLogger"; }
};

class DM_EXPORT ADMLoggerImp : public ADMLogger {
 public:
  ~ADMLoggerImp() override;
  void startLogging() override;
  void endLogging() override;
  void printWithLevelArguments(const OptString& level, std::string_view format,
                               const std::vector<zk::ns::FormatArg>& args) override;
  std::string className() const override { return "ADMLoggerImp"; }
  ADMLoggerImp() = default;

  const OptString& logLevel() const { return _logLevel; }
  const OptString& logFile() const { return _logFile; }
  int fileHandle() const { return _fileHandle; }

 protected:
  friend class ADMLogger;
  OptString _logLevel;
  int _fileHandle = -1;
  OptString _logFile;
  std::unique_ptr<std::mutex> _lock;
};

class DM_EXPORT ADMLoggerPool {
 public:
  static void addLogger(const Ref<ADMLogger>& logger);
  static void removeLogger(const Ref<ADMLogger>& logger);
  static Ref<ADMLogger> lastLogger();
};
