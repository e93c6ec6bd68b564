/*
 * Drives the path that ends the process after a fatal error: print banner, error line and hint,
 * report the failure, then exit with a code derived from the error code. The exit waits until the
 * report calls its completion callback or a timeout passes, so the tests have to turn the event
 * loop before they look at exitCode. TestContext records the exit instead of ending the process.
 * Hooks and flags such as reportFailure and startupCompleted must be set before helpAndExit, which
 * uses them.
 */
#include <gtest/gtest.h>

#include "TestContext.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "platform/System.hpp"

namespace qv {
namespace {

using test::TestContext;

const std::string HINT = "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help";

// Runs the loop until the process has ended (or there is nothing left to run).
void runToExit(TestContext& t) {
  // run_one waits for one handler and returns 0 when no work is left, so a missing exit makes the
  // caller's check fail instead of hanging the test. Handlers queued behind the exit are not run.
  while (!t.exitCode && t.io.run_one() > 0) {
  }
}

TEST(FatalExit, ExitCodeByCode) {
  TestContext t;
  // Codes map by their thousands: 1xxx to 126, 2xxx to 2, 3xxx to 127, 4xxx to 1. No code, or one
  // outside these groups, gives 0.
  struct Case {
    std::optional<int> code;
    int exit;
  } cases[] = {
      {3001, 127},
      {4003, 1},
      {2001, 2},
      {1001, 126},
      {std::nullopt, 0},
      // Codes without an entry end with their group's code: a network or
      // certificate failure must not look like success.
      {1006, 126},
      {1007, 126},
      {3002, 127},
      {4004, 1},
      {4005, 1},
      {4006, 1},
      {4007, 1},
      {999, 0},
      {5001, 0},
  };
  for (const auto& c : cases) {
    // The member and the static function have to agree. The -1 only labels a missing code in a
    // failure message.
    EXPECT_EQ(t.fatal.exitCodeOf(c.code), c.exit) << c.code.value_or(-1);
    EXPECT_EQ(QvFatalExit::exitCodeFor(c.code), c.exit) << c.code.value_or(-1);
  }
}

TEST(FatalExit, ErrorLineByGenre) {
  struct Case {
    std::optional<std::string> genre;
    std::string line;
  } cases[] = {
      {"error", " *** Error: went wrong"},
      {"deprecation", " *** ERROR: went wrong"},
      {"notify", "went wrong"},
      {std::nullopt, "went wrong"},
  };
  for (const auto& c : cases) {
    // A fresh context for each row, because the banner is printed once per context.
    TestContext t;
    t.fatal.helpAndExit({"went wrong", c.genre, 3006, false});
    runToExit(t);
    std::vector<std::string> want{"QuorvaneLocal v8.9\n", c.line, HINT};
    EXPECT_EQ(t.texts(), want);
    EXPECT_EQ(t.exitCode, 127);
    // Only the "notify" genre sets this variable. It outlives the context, so it is removed before
    // the next row, which would otherwise find it set.
    EXPECT_EQ(platform::getEnv(EnvVars::NOTIFY_AND_CLOSE).has_value(), c.genre == "notify");
    platform::unsetEnv(EnvVars::NOTIFY_AND_CLOSE);
  }
}

TEST(FatalExit, EndsOnlyOnceTheReportHasCompleted) {
  TestContext t;
  std::vector<nlohmann::ordered_json> reports;
  // Holds the completion callback so the test can decide when the report is done.
  std::function<void()> answer;
  t.fatal.reportFailure = [&](const nlohmann::ordered_json& payload, std::function<void()> done) {
    reports.push_back(payload);
    answer = std::move(done);
  };
  // The last member, true here, tells helpAndExit that the caller prints its own error text; it
  // appears in the report as versionShown. Fields of the extra object are appended to the end of
  // the report.
  t.fatal.helpAndExit({"Authentication key is null", "error", 2001, true}, nlohmann::ordered_json{{"source", "test"}});
  // A caller with its own catalogue lines prints them right after the call.
  CatalogueOptions withLink;
  withLink.printErrorCodeLink = true;
  consoleErrorCode(t.ctx, 2001, withLink);
  t.io.poll();
  ASSERT_EQ(reports.size(), 1u);
  // The loop has run everything that was ready, yet there is no exit while the report is
  // unanswered.
  EXPECT_FALSE(t.exitCode);
  EXPECT_EQ(reports[0].dump(),
            R"({"event_name":"binary_startup_fail","message":"Authentication key is null","genre":"error",)"
            R"("qvErrorCode":2001,"versionShown":true,"source":"test"})");
  answer();
  runToExit(t);
  EXPECT_EQ(t.exitCode, 2);
  // Banner, the caller's lines with the link, then the hint; no error line.
  auto texts = t.texts();
  // One banner, the two lines of 2001, the link and the hint make five.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "QuorvaneLocal v8.9\n");
  EXPECT_NE(texts[3].find("DATA_INSUFFICIENT:2001"), std::string::npos);
  EXPECT_EQ(texts[4], HINT);
}

TEST(FatalExit, ReportThatNeverAnswersStillEndsTheProcess) {
  TestContext t;
  t.fatal.reportTimeout = std::chrono::milliseconds(20);
  // The callback is dropped without being called, so only the 20 ms timeout can end the process.
  t.fatal.reportFailure = [](const nlohmann::ordered_json&, std::function<void()>) {};
  t.progress.startupCompleted = true;
  t.fatal.helpAndExit({"Could not reach", "error", 4002, false});
  runToExit(t);
  EXPECT_EQ(t.exitCode, 1);
}

TEST(FatalExit, EnteredTwiceTheFirstCompletedReportEnds) {
  TestContext t;
  std::vector<std::pair<std::string, std::function<void()>>> pending;
  t.fatal.reportFailure = [&](const nlohmann::ordered_json& payload, std::function<void()> done) {
    pending.emplace_back(payload["event_name"].get<std::string>(), std::move(done));
  };
  t.fatal.helpAndExit({"first", "error", 3001, true});
  // Changed between the two calls so that the first reports a startup failure and the second a
  // crash.
  t.progress.startupCompleted = true;
  t.fatal.helpAndExit({"second", "error", 4003, true});
  t.io.poll();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].first, "binary_startup_fail");
  EXPECT_EQ(pending[1].first, "binary_crash");
  // The second report completes first, so its code 4003 decides and the exit is 1, not the 127 of
  // 3001. The completion that arrives afterwards must not cause another exit.
  pending[1].second();
  pending[0].second();
  t.io.poll();
  EXPECT_EQ(t.exitCode, 1);
  EXPECT_EQ(t.exits, 1);
  // The banner was shown once.
  EXPECT_EQ(t.texts(), std::vector<std::string>{"QuorvaneLocal v8.9\n"});
}

TEST(FatalExit, ForksPrintNothingButStillReportAndEnd) {
  TestContext t;
  t.identity.isMainProcess = false;
  int reported = 0;
  t.fatal.reportFailure = [&](const nlohmann::ordered_json&, std::function<void()> done) {
    ++reported;
    // Completes inside the hook itself, before helpAndExit has returned; the exit has to work for
    // this order too.
    done();
  };
  t.fatal.helpAndExit({"repeater closed", "error", 4006, false});
  runToExit(t);
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(t.exitCode, 1);
}

TEST(FatalExit, DaemonAndInstallerAreTold) {
  TestContext t;
  nlohmann::json daemonRecord;
  t.cmd.daemon.onDisconnect = [&](const nlohmann::json& r) { daemonRecord = r; };
  std::vector<std::pair<std::string, std::string>> installer;
  t.fatal.notifyInstaller = [&](const std::string& m, const std::string& type) { installer.emplace_back(m, type); };

  t.fatal.helpAndExit({"Invalid value for proxy params.", "error", 2001, false});
  // The daemon gets just these three fields, without the event name and versionShown that go into
  // the report.
  EXPECT_EQ(
      daemonRecord,
      (nlohmann::json{{"message", "Invalid value for proxy params."}, {"genre", "error"}, {"qvErrorCode", 2001}}));
  EXPECT_TRUE(installer.empty());  // only in app mode

  // From here on messages reach the installer, with the genre "error" passed as the type "Error".
  // Of the three calls in this test only the middle one is forwarded: the first came before app
  // mode, the last has no message.
  t.identity.isApp = true;
  t.fatal.helpAndExit({"Invalid value for proxy params.", "error", 2001, false});
  t.fatal.helpAndExit({"", "error", 2001, false});  // no message, nothing to tell
  std::vector<std::pair<std::string, std::string>> want{{"Invalid value for proxy params.", "Error"}};
  EXPECT_EQ(installer, want);
}

}  // namespace
}  // namespace qv
