#pragma once
// The levelled console logger every process prints through.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logging/LogFormat.hpp"

namespace qv {

struct CommandLineProcessor;

// Priority order: lower is more severe. Every level is printed.
enum class QvLogLevel { Error = 0, Success = 1, Other = 2, Warning = 3, Info = 4 };

// What a level looks like on the console.
struct QvLogLevelInfo {
  const char* name;    // "error", "success", ...
  const char* tag;     // "[ERROR] ", ... (empty for other)
  const char* colour;  // ANSI sequence, nullptr when never coloured
  int fd;              // 1 or 2
};
const QvLogLevelInfo& QvLogLevels(QvLogLevel level);

class QvLogger {
 public:
  // Switches read at each call. In a worker the detail switches and the
  // log-file switch are those of its command-configuration record (follow());
  // a logger without one (the supervisor, tests) uses these.
  bool utcLogging = false;
  bool isLoggingToFile = false;  // no colours once output goes to a file
  bool isMainProcess = true;
  bool verboseLogging = false;
  bool debugLogging = false;
  bool requestParsing = false;
  bool extraVerboseLogging = false;

  // The console's own descriptors, kept when output is switched into a log
  // file while the dashboard runs, so that it can switch back. -1: none.
  struct SavedConsoleWriters {
    int vanillaProcessStdout = -1;
    int vanillaProcessStderr = -1;
  } savedConsoleWriters;

  // Where lines go: (file descriptor, bytes). Defaults to write(2) on 1 and 2,
  // one call per line. Tests replace it.
  std::function<void(int fd, std::string_view bytes)> sink;
  std::function<std::chrono::system_clock::time_point()> clock;

  QvLogger();
  QvLogger(const QvLogger&) = delete;
  QvLogger& operator=(const QvLogger&) = delete;

  // Reads the detail switches and the log-file switch from the record from
  // now on.
  void follow(CommandLineProcessor& cmd);

  bool verboseOn() const { return *verbose_; }
  bool debugOn() const { return *debug_; }
  bool requestParsingOn() const { return *requestParsing_; }
  bool extraVerboseOn() const { return *extraVerbose_; }
  bool loggingToFile() const { return *toFile_; }

  template <class... A>
  void info(const A&... a) {
    print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void success(const A&... a) {
    print(QvLogLevel::Success, formatLog(a...));
  }
  template <class... A>
  void warning(const A&... a) {
    print(QvLogLevel::Warning, formatLog(a...));
  }
  template <class... A>
  void infoLevel(const A&... a) {
    print(QvLogLevel::Info, formatLog(a...));
  }
  template <class... A>
  void verbose(const A&... a) {
    if (verboseOn()) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void debug(const A&... a) {
    if (debugOn()) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void extraVerbose(const A&... a) {
    if (extraVerboseOn()) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void infoMain(const A&... a) {
    if (isMainProcess) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void warnMain(const A&... a) {
    if (isMainProcess) print(QvLogLevel::Warning, formatLog(a...));
  }
  // The plain console.error: the arguments' texts joined by single blanks
  // (an error as its name, ": " and message), at level error, forks included.
  template <class... A>
  void error(const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      print(QvLogLevel::Error, "");
    } else {
      print(QvLogLevel::Error, joinErrorArgs(std::vector<LogArg>{LogArg(a)...}));
    }
  }
  // A raw line: no time stamp, tag or colour.
  void infoWithoutFormatting(std::string_view text = {});
  // One ready error text at level error.
  void errorLine(std::string_view message) { print(QvLogLevel::Error, message); }

  // One formatted line at the given level.
  void print(QvLogLevel level, std::string_view message);
  // The whole line as it is written, without the line feed.
  std::string formatLine(QvLogLevel level, std::string_view message) const;

  // Writes bytes unchanged to standard output or standard error.
  void writeRaw(int fd, std::string_view bytes);

 private:
  const bool* verbose_ = &verboseLogging;
  const bool* debug_ = &debugLogging;
  const bool* requestParsing_ = &requestParsing;
  const bool* extraVerbose_ = &extraVerboseLogging;
  const bool* toFile_ = &isLoggingToFile;
};

}  // namespace qv
