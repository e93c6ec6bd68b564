/*
 * Follows a coded message from its catalogue entry to the printed line. An error code selects an
 * entry, printableIndex picks one of its lines or, when unset, all of them, placeholders are
 * filled in, and the level decides colour and descriptor. TestContext records each line as a pair
 * of descriptor and text. The fork test switches behaviour through an environment variable, which
 * the whole process shares, so it has to be removed again before other tests run.
 */
#include <gtest/gtest.h>

#include <set>

#include "TestContext.hpp"
#include "logging/Catalogue.hpp"
#include "logging/ConsoleErrors.hpp"
#include "platform/System.hpp"

namespace qv {
namespace {

using test::TestContext;

// Terminal colour sequences. END resets only the foreground colour to the default.
const std::string RED = "\x1b[31m", YELLOW = "\x1b[33m", GREEN = "\x1b[32m", END = "\x1b[39m";

TEST(Catalogue, EveryCodeWithItsGroupExitCodeAndLink) {
  // Both host names and the process id are given to the constructor. The id is already part of the
  // stored text, as "PID: 77" below shows, while {{port}} stays open until a line is printed.
  QvErrorCatalogue catalogue("docs.example", "web.example", 77);
  // lines is the number of messages the entry holds, printed or not.
  struct Row {
    int code;
    size_t lines;
  } rows[] = {{1001, 7}, {1002, 1}, {1003, 4}, {1004, 1}, {1005, 1}, {2001, 2}, {2004, 4},
              {2005, 1}, {3001, 1}, {3003, 2}, {3005, 1}, {3006, 6}, {3008, 2}, {3009, 1},
              {3010, 1}, {3012, 2}, {3013, 2}, {3015, 2}, {4001, 1}, {4002, 1}, {4003, 2}};
  // Internal pages: never printed, so the entry holds no link.
  const std::set<int> internal{1002, 1003, 1005, 2004, 2005, 3008, 4001};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    const CatalogueEntry* e = catalogue.find(r.code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->messages.size(), r.lines);
    // The exit code is kept in the entry and also computed by QvFatalExit; this keeps the two from
    // drifting apart.
    EXPECT_EQ(e->posixCode, QvFatalExit::exitCodeFor(r.code));
    EXPECT_TRUE(e->tags.empty());
    if (internal.count(r.code)) {
      EXPECT_EQ(e->link, "");
    } else {
      EXPECT_EQ(e->link, "https://docs.example/docs/local-testing/binary/errors/" + std::to_string(r.code));
    }
  }
  // Having no entry is not the same as having no exit code: QvFatalExit::exitCodeFor still gives
  // 1006 its group's 126, whereas the catalogue answers with nothing.
  for (int missing : {1006, 1007, 3002, 4004, 4005, 4006, 4007, 0}) {
    EXPECT_EQ(catalogue.find(missing), nullptr) << missing;
    EXPECT_EQ(catalogue.fetchPosixFromErrorCode(missing), std::nullopt) << missing;
  }
  EXPECT_EQ(catalogue.find(1001)->messages[4].text, "Started the Quorvane Binary server on {{port}}, PID: 77");
  // The apostrophe and the ellipsis are single typographic characters; their ASCII lookalikes
  // would not match.
  EXPECT_EQ(catalogue.find(4003)->messages[0].text,
            "We\u2019re having trouble talking to the Quorvane cloud, retrying in {{no_of_seconds}} seconds\u2026");
}

TEST(Catalogue, PlaceholderFilling) {
  using V = std::vector<std::pair<std::string, std::string>>;
  // Filling is a single pass: a value that itself contains {{x}} is not scanned again, and $& or
  // $1 have no special meaning as they would in a regex replacement.
  struct Case {
    std::string text;
    V values;
    std::string want;
  } cases[] = {
      {"port {{port}} pid {{pid}}", {{"port", "45691"}, {"pid", "9"}}, "port 45691 pid 9"},
      // No value: the placeholder stays as written.
      {"Logging to {{log_path}}", {}, "Logging to {{log_path}}"},
      {"Logging to {{log_path}}", {{"other", "x"}}, "Logging to {{log_path}}"},
      // Values go in unchanged, whatever characters they hold.
      {"at: {{provided_location}}", {{"provided_location", "$& {{x}} $1"}}, "at: $& {{x}} $1"},
      {"{{a}}", {{"a", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fillPlaceholders(c.text, c.values), c.want);
}

TEST(ConsoleErrorCode, LinesLinkAndHelpHint) {
  TestContext t;
  consoleErrorCode(t.ctx, 2001, {});
  // Lines of level error go to standard error, in red.
  std::vector<std::pair<int, std::string>> want{
      {2, RED + "[ERROR] Please provide the \"--key\" parameter followed by your Quorvane key" + END},
      {2, RED + "[ERROR] Find your key here: https://web.example/accounts/settings" + END},
  };
  EXPECT_EQ(t.lines, want);

  t.lines.clear();
  CatalogueOptions lineOneWithLink;
  // The index counts from 0, so this picks the second of the two lines of 2001. With the link
  // added, two lines are printed in place of the three that the whole entry would give.
  lineOneWithLink.printableIndex = 1;
  lineOneWithLink.printErrorCodeLink = true;
  consoleErrorCode(t.ctx, 2001, lineOneWithLink);
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[1].second,
            RED + "[ERROR] DATA_INSUFFICIENT:2001 https://docs.example/docs/local-testing/binary/errors/2001" + END);
  // The help hint comes on the next turn of the loop.
  t.io.poll();
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[2],
            std::make_pair(
                1, std::string("You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help")));
}

TEST(ConsoleErrorCode, LevelsPlaceholdersAndUnknownCodes) {
  TestContext t;
  consoleErrorCode(t.ctx, 1002, {});
  CatalogueOptions port;
  port.printableIndex = 4;
  port.values = {{"port", "45691"}};
  consoleErrorCode(t.ctx, 1001, port);
  port.printableIndex = 6;
  consoleErrorCode(t.ctx, 1001, port);
  CatalogueOptions notice;
  notice.values = {{"log_path", "/tmp/x.log"}};
  notice.printableIndex = 2;
  consoleErrorCode(t.ctx, 1003, notice);
  consoleErrorCode(t.ctx, 4005, {});  // no entry: nothing
  CatalogueOptions outOfRange;
  // An index outside the entry prints nothing and does not fall back to all lines.
  outOfRange.printableIndex = -1;
  consoleErrorCode(t.ctx, 2001, outOfRange);
  // Only errors go to descriptor 2. Info lines carry no colour, success and warning lines are
  // coloured but stay on descriptor 1.
  std::vector<std::pair<int, std::string>> want{
      {1,
       "[INFO] Your organization has mandated the use of \"--force-local\", so it has been automatically applied to "
       "your connection"},
      {1, "[INFO] Started the Quorvane Binary server on 45691, PID: 4242"},
      {1, GREEN + "[SUCCESS] You can now access your local server(s) in our remote browser" + END},
      {1, YELLOW + "[WARNING] Logging to /tmp/x.log" + END},
  };
  EXPECT_EQ(t.lines, want);
}

TEST(ConsoleErrorCode, ForksPrintNoCatalogueLinesButPlainErrors) {
  TestContext t;
  // The value "0" marks a fork just as well, so it is the presence of the variable that counts.
  platform::setEnv(EnvVars::FORKED_PROCESS_ID, "0");
  CatalogueOptions withLink;
  withLink.printErrorCodeLink = true;
  consoleErrorCode(t.ctx, 3001, withLink);
  // Gives a posted help hint its chance to run; none may appear in a fork.
  t.io.poll();
  t.log.error("Error in Dashboard API ", "/config");
  // Removed before the check, since later tests in this process would otherwise behave as forks.
  // The two spaces in the expected line are the one in the message plus the separator the logger
  // puts between arguments.
  platform::unsetEnv(EnvVars::FORKED_PROCESS_ID);
  std::vector<std::pair<int, std::string>> want{{2, RED + "[ERROR] Error in Dashboard API  /config" + END}};
  EXPECT_EQ(t.lines, want);
}

}  // namespace
}  // namespace qv
