// The reading rules of the start-up checks, the "--only" server list, the
// worker count, the detail switches and what the checks leave in the record.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TestWorker.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/StartupChecks.hpp"

namespace qv {
namespace {

using test::ScopedEnv;
using test::TestWorker;
using json = nlohmann::json;

// The whole text has to be a number, read the way a script converts text: blanks around it are
// ignored, and a blank or empty text counts as 0 and passes. Hex and exponents are accepted, so
// "0x1F90" is 8080 and "1e3" is 1000. Trailing letters make it invalid, in contrast to the
// "--only" list, where "443abc" is read as 443. Null and NaN are refused.
TEST(StartupRules, ProxyPortReading) {
  const struct {
    json port;
    bool valid;
  } cases[] = {
      {"8080", true},   {"0", true},      {"65535", true},  {"", true},       {"  ", true},
      {" 3128 ", true}, {"0x1F90", true}, {"1e3", true},    {"+80", true},    {"65536", false},
      {"-1", false},    {"abc", false},   {"80abc", false}, {"8 0", false},   {"0x", false},
      {8080, true},     {-1, false},      {70000, false},   {nullptr, false}, {std::nan(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidFlagPort(c.port), c.valid) << c.port.dump();
}

// Two forms pass: letters and digits alone, or exactly three non-empty parts joined by dots. "#"
// and "_" are accepted only in the dotted form, so "ab#c" fails while "ab#c.d_e.f#g" passes. A
// dash, a blank or a byte outside ASCII is refused in either.
TEST(StartupRules, KeyForm) {
  const struct {
    const char* key;
    bool valid;
  } cases[] = {
      {"Tq8RmX2nWk5LcZ7hYp3F", true},
      {"abc", true},
      {"ab#c.d_e.f#g", true},
      {"a.b.c", true},
      {"ab#c", false},
      {"a.b", false},
      {"a.b.c.d", false},
      {"a.b.c.", false},
      {".a.b", false},
      {"a..b", false},
      {"a.b.c d", false},
      {"a-b.c.d", false},
      {"", false},
      {"k\xc3\xa9y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidKeyForm(c.key), c.valid) << c.key;
}

// One worker serves ten runs, rounded up and capped at ten: 11 gives 2, 25 gives 3, and 91 and
// 1000 both give 10. Texts are read by their leading number, so "12abc" counts as 12 and "0x10" as
// 16, each giving 2. What has no number in front gives 0. A negative count is not clamped: -15 is
// -1.5 tens, which rounds up to -1.
TEST(StartupRules, WorkerCountFromParallelRuns) {
  const struct {
    json runs;
    int count;
  } cases[] = {
      {1, 1},      {10, 1},      {11, 2},    {25, 3},   {91, 10}, {1000, 10}, {"25", 3},
      {"0x10", 2}, {"12abc", 2}, {"abc", 0}, {true, 0}, {"", 0},  {-15, -1},  {2.5, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(forksCountFor(c.runs), c.count) << c.runs.dump();
}

// The levels build on each other: 1 turns on verbose output, 2 adds debug, 3 adds request parsing
// and 4 the extra detail. Level 3 and 4 print the same lines, so only the last switch tells them
// apart. A value outside the range, or one that is no number, changes nothing and prints nothing.
TEST(StartupRules, LogLevels) {
  const struct {
    json level;
    bool verbose, debug, parsing, extra;
    std::vector<std::string> lines;
  } cases[] = {
      {1, true, false, false, false, {"Setting output as verbose"}},
      {true, true, false, false, false, {"Setting output as verbose"}},
      {2, true, true, false, false, {"Setting output as extra verbose"}},
      {"2", true, true, false, false, {"Setting output as extra verbose"}},
      {3,
       true,
       true,
       true,
       false,
       {"Binary semantic version is v8.9.3", "Setting output as extra verbose with request parsing"}},
      {4,
       true,
       true,
       true,
       true,
       {"Binary semantic version is v8.9.3", "Setting output as extra verbose with request parsing"}},
      {5, false, false, false, false, {}},
      {"x", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    // A new worker for each level, as switches and output left by an earlier one would hide a
    // missing change.
    TestWorker w({});
    w.log.follow(w.cmd);
    w.cmd.commandConfigs.logLevel = c.level;
    applyLogLevel(w.ctx);
    const auto& cc = w.cc();
    EXPECT_EQ(cc.verboseLogging, c.verbose) << c.level.dump();
    EXPECT_EQ(cc.debugLogging, c.debug) << c.level.dump();
    EXPECT_EQ(cc.requestParsing, c.parsing) << c.level.dump();
    EXPECT_EQ(cc.extraVerboseLogging, c.extra) << c.level.dump();
    std::string want;
    for (const auto& line : c.lines) want += " -- " + line + "\n";
    std::string got;
    // Collects each line from its " -- " separator up to and including the newline, which leaves
    // out the time stamp in front.
    for (size_t at = w.out.find(" -- "); at != std::string::npos; at = w.out.find(" -- ", at + 1))
      got += w.out.substr(at, w.out.find('\n', at) + 1 - at);
    EXPECT_EQ(got, want) << c.level.dump();
  }
}

// Catalogue and error lines without their time stamps.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline still counts as a line, and an empty text gives no lines at all.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Cuts through the first separator only. A line without one is kept whole.
    if (auto at = line.find(" -- "); at != std::string::npos) line = line.substr(at + 4);
    // The colour reset is searched from the end and removed with whatever follows it, which leaves
    // just the message for the comparison.
    if (auto colour = line.rfind("\x1b[39m"); colour != std::string::npos) line.erase(colour);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST(OnlyServers, ValidListFillsServersAndLocalHosts) {
  TestWorker w({});
  // The text is one flat list read three elements at a time as host, port and ssl. A URL is
  // reduced to its host name, "0x20FB" is 8443, "443abc" is read as 443, and the blank in " 0" is
  // ignored.
  ASSERT_TRUE(commandline::setUpHostOnlyConfig(
      w.ctx, "localhost,8000,0,https://app.test:8443/x,0x20FB,1,*.corp.test,443abc,1,*,80, 0"));
  const auto& servers = *w.cc().servers;
  ASSERT_EQ(servers.size(), 4u);
  // A host of "*" alone is stored as a single blank, while a pattern such as "*.corp.test" is kept
  // as typed.
  const std::vector<std::tuple<std::string, int, int>> want{
      {"localhost", 8000, 0}, {"app.test", 8443, 1}, {"*.corp.test", 443, 1}, {" ", 80, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(servers[i].host, std::get<0>(want[i]));
    EXPECT_EQ(servers[i].port, std::get<1>(want[i]));
    EXPECT_EQ(servers[i].ssl, std::get<2>(want[i]));
    // The repeater's list runs parallel to the servers, with the same host at the same index, but
    // holds port and ssl as texts.
    const auto& lh = w.repeaterConfig.localHosts.at(i);
    EXPECT_EQ(lh.host, std::get<0>(want[i]));
    EXPECT_EQ(lh.port, std::to_string(std::get<1>(want[i])));
    EXPECT_EQ(lh.ssl, std::to_string(std::get<2>(want[i])));
  }
  EXPECT_EQ(w.repeaterConfig.localHosts.size(), 4u);
  // No exit code is set on success. This is what separates a valid list from the failures in the
  // next test.
  EXPECT_FALSE(w.exitCode);
}

TEST(OnlyServers, EachInvalidElementEndsWith3006) {
  const std::vector<std::string> head{"[ERROR] Invalid value for \"--only\"",
                                      "[ERROR] Expected format is <server_hostname>,<port_number>,<ssl>"};
  const std::string link = "[ERROR] DATA_INCORRECT:3006 https://www.quorvane.com/docs/local-testing/binary/errors/3006";
  // Copies the shared first lines, so the cases cannot alter each other's expectation. The refused
  // text is repeated exactly as given, even when it is empty.
  auto badPort = [&](const std::string& port) {
    auto lines = head;
    lines.push_back("[ERROR] <port_number> was invalid: " + port);
    lines.push_back("[ERROR] Provide a numeric value between [0 - 65535]");
    lines.push_back(link);
    return lines;
  };
  auto badSsl = [&](const std::string& ssl) {
    auto lines = head;
    lines.push_back("[ERROR] <ssl> only accepts either 0 or 1, you supplied: " + ssl);
    lines.push_back(link);
    return lines;
  };
  // The trailing comma in "localhost,8000,0," opens a second group whose port is empty, so one
  // valid server does not save the list. With "localhost,80" the missing third element is reported
  // as an empty ssl value.
  const struct {
    const char* text;
    std::vector<std::string> err;
  } cases[] = {
      {"localhost,8000,0,", badPort("")},    {"localhost,0,0", badPort("0")},
      {"localhost,-1,0", badPort("-1")},     {"localhost,65536,0", badPort("65536")},
      {"localhost,http,0", badPort("http")}, {"a?b,80,0", badPort("80")},
      {"a[b],80,0", badPort("80")},          {"a+b,80,0", badPort("80")},
      {"a{b},80,0", badPort("80")},          {"a*b,80,0", badPort("80")},
      {"*a.test,80,0", badPort("80")},       {"*.a*.test,80,0", badPort("80")},
      {"localhost,80", badSsl("")},          {"localhost,80,2", badSsl("2")},
      {"localhost,80,-1", badSsl("-1")},     {"localhost,80,yes", badSsl("yes")},
  };
  for (const auto& c : cases) {
    TestWorker w({});
    EXPECT_FALSE(commandline::setUpHostOnlyConfig(w.ctx, c.text)) << c.text;
    // Runs the work still pending on the worker before the exit code and the failure report are
    // looked at.
    w.io.run();
    EXPECT_EQ(w.exitCode, 127) << c.text;
    EXPECT_EQ(linesOf(w.err), c.err) << c.text;
    // Exactly one report must be sent. The size is asserted because the following lines index the
    // first element.
    ASSERT_EQ(w.failureReports.size(), 1u);
    EXPECT_EQ(w.failureReports[0]["message"], "Invalid value for host_port param");
    EXPECT_EQ(w.failureReports[0]["qvErrorCode"], 3006);
  }
}

// A whole start-up entry with the checks and post-processing wired, as in a
// worker.
struct CheckedWorker : TestWorker {
  explicit CheckedWorker(std::vector<std::string> args) : TestWorker(std::move(args)) { steps.checks = &validation; }
};

class Checks : public ::testing::Test {
 protected:
  // These hold for the life of the fixture and keep values from the test runner's own environment
  // from reaching the checks.
  ScopedEnv noFork_{"QUORVANE_FORKED_PROCESS_ID", std::nullopt};
  ScopedEnv noDiscovery_{"DETECTED_PROXY_SETTINGS", std::nullopt};
  ScopedEnv noSandbox_{"DETECTED_SANDBOX_LOG", std::nullopt};

  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("qv-checks-" + std::to_string(::getpid()));
    // The folder and the PAC file have to exist, as the cases below name them by relative path.
    std::filesystem::create_directories(dir_ / "site");
    std::ofstream(dir_ / "proxy.pac") << "function FindProxyForURL() { return 'DIRECT'; }\n";
    // Remembered before the change, so that TearDown can go back.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process does not stay in one that is gone.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_, old_;
};

TEST_F(Checks, WhatTheChecksAndPostProcessingLeaveInTheRecord) {
  // The temporary directory may be reached through a symbolic link, while the current directory is
  // reported with links resolved. The expected paths are therefore built from the resolved form.
  const std::string real = std::filesystem::canonical(dir_).string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(CheckedWorker&)> check;
  } cases[] = {
      {"every host is forwarded by default",
       {"--key", "K"},
       [](CheckedWorker& w) {
         ASSERT_TRUE(w.cc().servers);
         ASSERT_EQ(w.cc().servers->size(), 1u);
         EXPECT_EQ((*w.cc().servers)[0].host, "*");
         // The default server holds texts, "*" and "0", whereas the servers from a folder or from
         // "--only" hold numbers.
         EXPECT_EQ((*w.cc().servers)[0].port, "*");
         EXPECT_EQ((*w.cc().servers)[0].ssl, "0");
         ASSERT_EQ(w.repeaterConfig.localHosts.size(), 1u);
         EXPECT_EQ(w.repeaterConfig.localHosts[0].host, "*");
         // Zero means that the user asked for no particular number of workers.
         EXPECT_EQ(w.identity.userSpecifiedForksCount, 0);
         EXPECT_EQ(w.switches.SSL_ALLOWED_PORTS, std::vector<std::string>{"443"});
       }},
      {"a relative PAC file and folder become absolute; the folder server is the one server",
       {"--key", "K", "--pac-file", "proxy.pac", "--folder", "./site/"},
       [real](CheckedWorker& w) {
         EXPECT_EQ(w.cc().pacFile, real + "/proxy.pac");
         // "./site/" loses both its leading dot and its trailing slash on the way to the absolute
         // path.
         EXPECT_EQ(w.cc().path, real + "/site");
         EXPECT_EQ(w.switches.localFolderPath, real + "/site");
         ASSERT_EQ(w.cc().servers->size(), 1u);
         EXPECT_EQ((*w.cc().servers)[0].host, "localhost");
         // The folder's own server is entered as a number here and as the text "45692" in the
         // repeater's list.
         EXPECT_EQ((*w.cc().servers)[0].port, 45692);
         EXPECT_EQ((*w.cc().servers)[0].ssl, 0);
         EXPECT_EQ(w.repeaterConfig.localHosts.at(0).port, "45692");
       }},
      {"folder testing with force-local forwards every host",
       {"--key", "K", "--folder", "site", "--force-local"},
       [](CheckedWorker& w) { EXPECT_EQ((*w.cc().servers)[0].host, "*"); }},
      {"--only fills the servers; --parallel-runs 25 asks for three workers",
       {"--key", "K", "--only", "localhost,8000,0", "--parallel-runs", "25"},
       [](CheckedWorker& w) {
         EXPECT_EQ((*w.cc().servers)[0].host, "localhost");
         EXPECT_TRUE(w.switches.hostOnly);
         // 25 runs at ten per worker round up to three.
         EXPECT_EQ(w.identity.userSpecifiedForksCount, 3);
         EXPECT_FALSE(w.cmd.isParallelRunsNonNum);
       }},
      {"--only with force-local is switched off",
       {"--key", "K", "--only", "localhost,8000,0", "--force-local"},
       [](CheckedWorker& w) {
         // Forcing everything through the local side overrides the list, so the server falls back
         // to the entry for every host.
         EXPECT_FALSE(w.switches.hostOnly);
         EXPECT_EQ((*w.cc().servers)[0].host, "*");
       }},
      {"a --parallel-runs word lets the service decide and is marked",
       {"--key", "K", "--parallel-runs", "many"},
       [](CheckedWorker& w) {
         // The mark tells a word apart from a missing flag, since both leave the count at 0.
         EXPECT_TRUE(w.cmd.isParallelRunsNonNum);
         EXPECT_EQ(w.identity.userSpecifiedForksCount, 0);
       }},
      {"app mode keeps one worker unless --parallel-runs asks",
       {"--app", "--key", "K", "--parallel-runs", "0"},
       [](CheckedWorker& w) { EXPECT_EQ(w.identity.userSpecifiedForksCount, 1); }},
      {"HTTPS ports are added as plain port texts",
       {"--key", "K", "--https-ports", "8443, 9443 ,,"},
       [](CheckedWorker& w) {
         // The list is split at its commas and each part trimmed. Empty parts are kept, so the two
         // trailing commas add two empty texts after 9443, and the default 443 stays first.
         EXPECT_EQ(w.switches.SSL_ALLOWED_PORTS, (std::vector<std::string>{"443", "8443", "9443", "", ""}));
       }},
      {"NTLM details are trimmed and switch NTLM on",
       {"--key", "K", "--ntlm-username", " u ", "--ntlm-password", " p ", "--ntlm-domain", " D "},
       [](CheckedWorker& w) {
         EXPECT_EQ(w.cc().ntlmAuth, true);
         EXPECT_EQ(w.cc().ntlmUsername, "u");
         EXPECT_EQ(w.cc().ntlmPassword, "p");
         EXPECT_EQ(w.cc().ntlmDomain, "D");
         // A workstation that was not given becomes an empty text once NTLM is on.
         EXPECT_EQ(w.cc().ntlmWorkstation, "");
       }},
      {"a --debug-url host gets http:// in front, an address keeps its scheme",
       {"--key", "K", "--debug-url", "intranet.test"},
       [](CheckedWorker& w) { EXPECT_EQ(w.cc().debugURL, "http://intranet.test"); }},
      {"an https --debug-url stays",
       {"--key", "K", "--debug-url", "https://intranet.test"},
       [](CheckedWorker& w) { EXPECT_EQ(w.cc().debugURL, "https://intranet.test"); }},
      {"without a key the dashboard is asked to get one",
       {"-v"},
       [](CheckedWorker& w) {
         // The missing key is recorded here and start-up goes on. The next test shows the same
         // code ending the run when the dashboard is disabled.
         EXPECT_EQ(w.cmd.keyErrorCode, 2001);
         EXPECT_TRUE(w.identity.enableKavrelDashboard);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own worker, as the checks write into its record, switches and identity.
    CheckedWorker w(c.args);
    w.run();
    // Every case in this table must get past the checks without an exit code. The captured output
    // is attached so that a refusal explains itself.
    EXPECT_TRUE(w.continued) << w.all();
    EXPECT_FALSE(w.exitCode) << w.all();
    c.check(w);
  }
}

TEST_F(Checks, WithoutAKeyAndWithoutTheDashboardEndsWith2001) {
  // "-v" is an older form, not a positional key.
  CheckedWorker w({"-v", "--disable-dashboard"});
  w.run();
  // The start-up must stop here and not merely print: nothing after the checks may run without a
  // key.
  EXPECT_FALSE(w.continued);
  EXPECT_EQ(w.exitCode, 2);
  EXPECT_EQ(linesOf(w.err),
            (std::vector<std::string>{
                "[ERROR] Please provide the \"--key\" parameter followed by your Quorvane key",
                "[ERROR] Find your key here: https://www.quorvane.com/accounts/settings",
                "[ERROR] DATA_INSUFFICIENT:2001 https://www.quorvane.com/docs/local-testing/binary/errors/2001"}));
  // The failure is also reported once, with a message of its own that differs from the one printed
  // for the user.
  ASSERT_EQ(w.failureReports.size(), 1u);
  EXPECT_EQ(w.failureReports[0]["message"], "Key is required to start local testing!");
}

}  // namespace
}  // namespace qv
