#pragma once
// The levelled console logger every process prints through.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logging/LogFormat.hpp"

namespace qv {

enum class QvLogLevel { Error = 0, Success = 1, Other = 2, Warning = 3, Info = 4 };

class QvLogger {
 public:
  // Switches read at each call.
  bool utcLogging = false;
  bool isLoggingToFile = false;  // no colours once output goes to a file
  bool isMainProcess = true;
  bool verboseLogging = false;
  bool debugLogging = false;
  bool requestParsing = false;
  bool extraVerboseLogging = false;

  // Where lines go: (file descriptor, bytes). Defaults to write(2) on 1 and 2,
  // one call per line. Tests replace it.
  std::function<void(int fd, std::string_view bytes)> sink;
  std::function<std::chrono::system_clock::time_point()> clock;

  QvLogger();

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
    if (verboseLogging) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void debug(const A&... a) {
    if (debugLogging) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void extraVerbose(const A&... a) {
    if (extraVerboseLogging) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void infoMain(const A&... a) {
    if (isMainProcess) print(QvLogLevel::Other, formatLog(a...));
  }
  template <class... A>
  void warnMain(const A&... a) {
    if (isMainProcess) print(QvLogLevel::Warning, formatLog(a...));
  }
  // A raw line: no time stamp, tag or colour.
  void infoWithoutFormatting(std::string_view text = {});
  // The plain error form: the texts joined by single blanks, at level error.
  void errorLine(std::string_view message) { print(QvLogLevel::Error, message); }

  // One formatted line at the given level.
  void print(QvLogLevel level, std::string_view message);
  // The whole line as it is written, without the line feed.
  std::string formatLine(QvLogLevel level, std::string_view message) const;

  // Writes bytes unchanged to standard output or standard error.
  void writeRaw(int fd, std::string_view bytes);
};

}  // namespace qv
