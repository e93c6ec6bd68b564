/*
 * Checks the text that log lines are built from and what the logger does with it. Table-driven
 * tests first pin the formatting on its own: placeholders, number printing, the plain joining of
 * error arguments and the two timestamp forms. The logger tests then replace the sink with a
 * recorder, and one fixes the clock as well, so that tags, colours, streams and switches can be
 * compared as text without writing to the real console.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/LogFormat.hpp"
#include "logging/QvLogger.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {
namespace {

// Placeholders use up arguments from the left and the rest are appended with single spaces, so
// "extra", 3, true gives "extra 3 true". A placeholder with no argument left stays as written, and
// a first argument that is no string is simply joined.
TEST(LogFormat, PrintfStyleJoining) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {formatLog(), ""},
      {formatLog("plain"), "plain"},
      {formatLog("a", "b", "c"), "a b c"},
      {formatLog("%s and %s", "x", "y"), "x and y"},
      {formatLog("port %d", 8080), "port 8080"},
      {formatLog("%i", "42.9abc"), "42"},
      {formatLog("%f", "1.5"), "1.5"},
      {formatLog("%d", "nope"), "NaN"},
      {formatLog("100%% sure"), "100% sure"},
      {formatLog("%s missing %s", "one"), "one missing %s"},
      {formatLog("%j", nlohmann::json{{"a", 1}}), "{\"a\":1}"},
      {formatLog("extra", 3, true), "extra 3 true"},
      {formatLog(5, "x"), "5 x"},
      {formatLog("%o", "t"), "'t'"},
      {formatLog("%s", 2.5), "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Exponents start only at the far ends: 0.00001 is written out while 1e-7 is not, and 123456789012
// keeps all its digits while 1e21 becomes 1e+21. Negative zero loses its sign.
TEST(LogFormat, NumbersAsTheConsoleShowsThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {formatLog("%s", 1e21), "1e+21"},
      {formatLog("%s", 123456789012.0), "123456789012"},
      {formatLog("%s", 1e-7), "1e-7"},
      {formatLog("%s", 0.00001), "0.00001"},
      {formatLog("%s", 0.1 + 0.2), "0.30000000000000004"},
      {formatLog("%s", -2.5e-10), "-2.5e-10"},
      {formatLog("%s", -0.0), "0"},
      {formatLog("n", 1.0 / 3), "n 0.3333333333333333"},
      // %d reads like Number(), %i like parseInt(), %f like parseFloat().
      {formatLog("%d", "42.9abc"), "NaN"},
      {formatLog("%d", " 12 "), "12"},
      {formatLog("%d", ""), "0"},
      {formatLog("%d", "0x10"), "16"},
      {formatLog("%d", true), "1"},
      {formatLog("%d", nullptr), "0"},
      {formatLog("%d", "inf"), "NaN"},
      {formatLog("%i", "0x1F"), "31"},
      {formatLog("%i", "  -7px"), "-7"},
      {formatLog("%i", true), "NaN"},
      {formatLog("%i", -2.7), "-2"},
      {formatLog("%f", "1.5e3x"), "1500"},
      {formatLog("%f", ".5"), "0.5"},
      {formatLog("%f", "e5"), "NaN"},
      {formatLog("%f", false), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Placeholders are not interpreted here, so %s survives. A null argument adds empty text but keeps
// both separators, hence the two spaces between a and b.
TEST(LogFormat, PlainErrorJoin) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {joinErrorArgs({"Error in Dashboard API ", "/path"}), "Error in Dashboard API  /path"},
      {joinErrorArgs({"failed:", LogError{"TypeError", "x is not a function"}}),
       "failed: TypeError: x is not a function"},
      {joinErrorArgs({std::runtime_error("boom")}), "Error: boom"},
      {joinErrorArgs({"a", nullptr, "b"}), "a  b"},
      {joinErrorArgs({"%s stays", 3}), "%s stays 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, TimestampForms) {
  using namespace std::chrono;
  // Tue, 15 Dec 2026 02:37:53 UTC plus 7 ms.
  system_clock::time_point t{milliseconds(1797302273007LL)};
  // Milliseconds are not padded: 7 ms prints as :7, not :007.
  EXPECT_EQ(logTimestamp(t, true), "Tue, 15 Dec 2026 02:37:53:7 GMT");
  // The local form names the process's time zone, so the zone is fixed first; tzset makes the C
  // library read the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logTimestamp(t + milliseconds(116), false), "Tue Dec 15 2026 02:37:53:123 GMT+0000 (UTC)");
}

TEST(QvLogger, LevelsStreamsTagsAndColours) {
  QvLogger log;
  std::vector<std::pair<int, std::string>> written;
  log.sink = [&](int fd, std::string_view s) { written.emplace_back(fd, std::string(s)); };
  using namespace std::chrono;
  log.clock = [] { return system_clock::time_point{milliseconds(1797302273007LL)}; };
  log.utcLogging = true;
  const std::string ts = "Tue, 15 Dec 2026 02:37:53:7 GMT -- ";

  log.print(QvLogLevel::Error, "bad");
  log.print(QvLogLevel::Success, "good");
  log.print(QvLogLevel::Other, "plain");
  log.print(QvLogLevel::Warning, "careful");
  log.print(QvLogLevel::Info, "note");
  log.info();
  log.infoWithoutFormatting("raw text");
  // From here on colours are dropped, but the tag, the timestamp and stream 2 for errors stay.
  log.isLoggingToFile = true;
  log.print(QvLogLevel::Error, "in file");

  std::vector<std::pair<int, std::string>> want{
      {2, "\x1b[31m" + ts + "[ERROR] bad\x1b[39m\n"},
      {1, "\x1b[32m" + ts + "[SUCCESS] good\x1b[39m\n"},
      {1, ts + "plain\n"},
      {1, "\x1b[33m" + ts + "[WARNING] careful\x1b[39m\n"},
      {1, ts + "[INFO] note\n"},
      {1, "\n"},
      {1, "raw text\n"},
      {2, ts + "[ERROR] in file\n"},
  };
  EXPECT_EQ(written, want);
}

TEST(QvLogger, SwitchedDetailAndForkOnlyLines) {
  QvLogger log;
  std::string all;
  log.sink = [&](int, std::string_view s) { all += s; };
  log.verbose("v");
  log.debug("d");
  log.extraVerbose("x");
  EXPECT_EQ(all, "");
  log.verboseLogging = true;
  log.verbose("v");
  EXPECT_NE(all.find(" -- v\n"), std::string::npos);
  all.clear();
  // In a fork infoMain and warnMain stay silent.
  log.isMainProcess = false;
  log.infoMain("m");
  log.warnMain("w");
  EXPECT_EQ(all, "");
}

TEST(QvLogger, FollowsTheSwitchesOfTheCommandRecord) {
  QvLogger log;
  std::string all;
  log.sink = [&](int, std::string_view s) { all += s; };
  CommandLineProcessor cmd;
  log.verboseLogging = true;
  // After follow the record's switches decide, so the verboseLogging set on the logger just above
  // no longer counts. Flags changed on the record below take effect without a second follow.
  log.follow(cmd);
  log.verbose("hidden");
  EXPECT_EQ(all, "");
  cmd.commandConfigs.debugLogging = true;
  cmd.commandConfigs.extraVerboseLogging = true;
  log.debug("d");
  log.extraVerbose("x");
  EXPECT_NE(all.find(" -- d\n"), std::string::npos);
  EXPECT_NE(all.find(" -- x\n"), std::string::npos);
  all.clear();
  cmd.isLoggingToFile = true;
  log.warning("w");
  EXPECT_EQ(all.find("\x1b["), std::string::npos) << all;
}

}  // namespace
}  // namespace qv
