/*
 * Formats log lines and hands them to a replaceable sink. The levelled methods pass through
 * print(), which adds the line feed to formatLine()'s text and picks the descriptor from the level
 * table; raw output skips the formatting.
 */
#include "logging/QvLogger.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/System.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

const QvLogLevelInfo& QvLogLevels(QvLogLevel level) {
  // Indexed by the enum's value, so the rows must stay in the order of QvLogLevel.
  static const QvLogLevelInfo table[] = {
      {"error", "[ERROR] ", "\x1b[31m", 2},     {"success", "[SUCCESS] ", "\x1b[32m", 1}, {"other", "", nullptr, 1},
      {"warning", "[WARNING] ", "\x1b[33m", 1}, {"info", "[INFO] ", nullptr, 1},
  };
  return table[static_cast<int>(level)];
}

QvLogger::QvLogger()
    : sink([](int fd, std::string_view bytes) { platform::writeAll(fd, bytes); }),
      clock([] { return std::chrono::system_clock::now(); }) {}

void QvLogger::follow(CommandLineProcessor& cmd) {
  // Pointers, not copies: later changes to the record take effect at once, and the record must
  // outlive this logger's use of it.
  verbose_ = &cmd.commandConfigs.verboseLogging;
  debug_ = &cmd.commandConfigs.debugLogging;
  requestParsing_ = &cmd.commandConfigs.requestParsing;
  extraVerbose_ = &cmd.commandConfigs.extraVerboseLogging;
  toFile_ = &cmd.isLoggingToFile;
}

std::string QvLogger::formatLine(QvLogLevel level, std::string_view message) const {
  // An empty message gets no time stamp or tag, so print() writes just a line feed.
  if (message.empty()) return {};
  const QvLogLevelInfo& info = QvLogLevels(level);
  std::string line = logTimestamp(clock(), utcLogging);
  line += " -- ";
  line += info.tag;
  line += message;
  if (info.colour != nullptr && !loggingToFile()) line = std::string(info.colour) + line + "\x1b[39m";
  return line;
}

void QvLogger::print(QvLogLevel level, std::string_view message) {
  std::string line = formatLine(level, message);
  line += '\n';
  sink(QvLogLevels(level).fd, line);
}

void QvLogger::infoWithoutFormatting(std::string_view text) {
  std::string line(text);
  line += '\n';
  sink(1, line);
}

void QvLogger::writeRaw(int fd, std::string_view bytes) { sink(fd, bytes); }

}  // namespace qv
