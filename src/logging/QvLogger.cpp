#include "logging/QvLogger.hpp"

#include <unistd.h>

#include <cerrno>

namespace qv {

namespace {

struct LevelInfo {
  const char* tag;
  const char* colour;  // nullptr: never coloured
  int fd;
};

LevelInfo levelInfo(QvLogLevel level) {
  switch (level) {
    case QvLogLevel::Error:
      return {"[ERROR] ", "\x1b[31m", 2};
    case QvLogLevel::Success:
      return {"[SUCCESS] ", "\x1b[32m", 1};
    case QvLogLevel::Other:
      return {"", nullptr, 1};
    case QvLogLevel::Warning:
      return {"[WARNING] ", "\x1b[33m", 1};
    case QvLogLevel::Info:
      return {"[INFO] ", nullptr, 1};
  }
  return {"", nullptr, 1};
}

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

QvLogger::QvLogger() : sink(writeAll), clock([] { return std::chrono::system_clock::now(); }) {}

std::string QvLogger::formatLine(QvLogLevel level, std::string_view message) const {
  if (message.empty()) return {};
  LevelInfo info = levelInfo(level);
  std::string line = logTimestamp(clock(), utcLogging);
  line += " -- ";
  line += info.tag;
  line += message;
  if (info.colour != nullptr && !isLoggingToFile) line = std::string(info.colour) + line + "\x1b[39m";
  return line;
}

void QvLogger::print(QvLogLevel level, std::string_view message) {
  std::string line = formatLine(level, message);
  line += '\n';
  sink(levelInfo(level).fd, line);
}

void QvLogger::infoWithoutFormatting(std::string_view text) {
  std::string line(text);
  line += '\n';
  sink(1, line);
}

void QvLogger::writeRaw(int fd, std::string_view bytes) { sink(fd, bytes); }

}  // namespace qv
