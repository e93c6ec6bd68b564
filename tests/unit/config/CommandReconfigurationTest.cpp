// Re-configuration of a running worker from a command-line text: what the
// reset puts back and keeps, the checks that collect problems instead of
// ending the process, the "--only" servers, and the argument list rebuilt
// for forks started afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/CountingKeyDoor.hpp"
#include "../support/ReconfigurationRecorder.hpp"
#include "../support/TempFiles.hpp"
#include "TestWorker.hpp"
#include "config/CommandReconfiguration.hpp"
#include "logging/SecretText.hpp"

namespace qv {
namespace {

using test::TestWorker;
using Args = std::vector<std::string>;

}  // namespace

// Prints a problem in a failed comparison, with "-" where it has no code. googletest finds it by
// argument-dependent lookup, which does not look into an unnamed namespace, so it has to stand in
// qv itself.
void PrintTo(const ReconfigurationProblem& p, std::ostream* os) {
  *os << "{" << p.message << ", " << (p.code ? std::to_string(*p.code) : "-") << "}";
}

namespace {

// A worker that has already started, with a re-configuration attached. Member order matters:
// reconf is given hooks in its initializer, so hooks must come first; ctx and keys belong to the
// base, which is built before both.
struct Reconfigured : TestWorker {
  test::ReconfigurationRecorder hooks;
  std::vector<std::pair<std::string, nlohmann::ordered_json>>& events = hooks.events;
  bool& routingReset = hooks.routingReset;
  CommandReconfiguration reconf{ctx, keys, hooks};

  // The start-up runs here, so the arguments are those of the running worker. Its output is
  // cleared, so what a test finds in out comes from the re-configuration.
  explicit Reconfigured(Args arguments) : TestWorker(std::move(arguments)) {
    run();
    out.clear();
    err.clear();
  }

  // The dashboard's order: clear, reset, the text, its checks.
  std::vector<ReconfigurationProblem> apply(const std::string& text) {
    // The old flags leave the argument list before the new text is read. The list is not refilled
    // here: a test that looks at the rebuilt list calls populateCommandLineArray itself
    // afterwards.
    reconf.clearCommandLineArray();
    reconf.resetConfiguration();
    reconf.resetRouting();
    reconf.initViaCLI(text);
    return reconf.validateCliArgs();
  }
};

TEST(CommandReconfiguration, ResetPutsBackTheReconfigurableSettingsAndKeepsTheRest) {
  Reconfigured w({"--key",
                  "abc123",
                  "--local-identifier",
                  "li",
                  "--force-local",
                  "--proxy-host",
                  "p",
                  "--proxy-port",
                  "3128",
                  "--include-hosts",
                  "a.com",
                  "--https-ports",
                  "8443",
                  "--region",
                  "eu",
                  "--verbose",
                  "2",
                  "--ntlm-username",
                  "nu",
                  "--ntlm-password",
                  "np"});
  ASSERT_TRUE(w.continued);
  w.reconf.clearCommandLineArray();
  w.reconf.resetConfiguration();
  // The routing stays until a new configuration is taken.
  EXPECT_FALSE(w.routingReset);
  w.reconf.resetRouting();
  const auto& cc = w.cc();
  EXPECT_FALSE(w.key().key().has_value());
  EXPECT_EQ(w.key().credential(), "");
  EXPECT_FALSE(w.key().accepted());
  // value_or(true) turns an empty optional into a failure, so the reset must store an explicit
  // false.
  EXPECT_FALSE(w.switches.forwardAllHosts.value_or(true));
  EXPECT_FALSE(w.switches.setUpProxy);
  EXPECT_FALSE(cc.proxy.has_value());
  EXPECT_TRUE(cc.proxyCleared);
  EXPECT_TRUE(w.routingReset);
  EXPECT_TRUE(cc.includeHosts.empty());
  EXPECT_TRUE(w.hostFilters.hostAllowedRegexes.empty());
  // The ports go back to the default 443 and not to an empty list, in the record and in the
  // switches alike.
  EXPECT_EQ(*cc.httpsPorts, Args{"443"});
  EXPECT_EQ(w.switches.SSL_ALLOWED_PORTS, Args{"443"});
  EXPECT_TRUE(cc.requestParsing);
  EXPECT_FALSE(cc.verboseLogging);
  EXPECT_EQ(*cc.logLevel, false);
  ASSERT_EQ(w.repeaterConfig.localHosts.size(), 1u);
  EXPECT_EQ(w.repeaterConfig.localHosts[0].host, "*");
  // Kept: identifier, region, NTLM.
  EXPECT_EQ(cc.tunnelIdentifier, "li");
  EXPECT_TRUE(w.identity.onlyGantrel);
  EXPECT_EQ(cc.forcedRepeater, "eu");
  EXPECT_EQ(cc.ntlmUsername, "nu");
  // The flags of what the reset put back are gone from the argument list;
  // those of what it kept stay for the forks.
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal", "--local-identifier", "li", "--region", "eu",
                                      "--ntlm-username", "nu", "--ntlm-password", "np"}));
}

TEST(CommandReconfiguration, ClearingTakesFirstOccurrencesOnlyAndLeavesOtherSpellings) {
  Reconfigured w({"-k", "legacy1", "--key", "abc", "--key=x", "--include-hosts", "a", "b", "--force-local",
                  "--forcelocal", "--verbose", "3"});
  w.reconf.clearCommandLineArray();
  // The clearing matches whole words. "--key abc", "--include-hosts a b", "--force-local" and
  // "--verbose 3" go together with their values, whereas "--key=x" is a single different word and
  // stays, as do "-k" and "--forcelocal".
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal", "-k", "legacy1", "--key=x", "--forcelocal"}));
}

TEST(CommandReconfiguration, TextAppliedAndRebuiltForForks) {
  test::TempDir dir{"qv-reconf"};
  Reconfigured w({"--key", "oldkey1", "--local-identifier", "li"});
  const std::string text =
      "--key newkey2 --force-local --proxy-host 10.0.0.1 --proxy-port 3128 --proxy-user u "
      "--proxy-pass pw --include-hosts a.com b.org --https-ports 8443 --verbose 3 "
      "--log-file " +
      dir.path + "/out.log --connect-timeout 20";
  EXPECT_TRUE(w.apply(text).empty());
  const auto& cc = w.cc();
  EXPECT_EQ(w.key().key(), "newkey2");
  // The tunnel keeps the local identifier it runs under.
  EXPECT_EQ(w.key().credential(), "newkey2-li");
  EXPECT_TRUE(w.switches.forwardAllHosts.value_or(false));
  ASSERT_TRUE(cc.proxy.has_value());
  EXPECT_EQ(cc.proxy->host, "10.0.0.1");
  EXPECT_EQ(cc.cmdLineProxy, "--proxy-host");
  EXPECT_EQ(cc.includeHosts, (Args{"a.com", "b.org"}));
  EXPECT_EQ(w.switches.SSL_ALLOWED_PORTS, (Args{"443", "8443"}));
  // Puts the settings behind the flags that survived the clearing, in an order of its own: the
  // text had "--include-hosts" before "--https-ports", the list has it last. A newly supported
  // option has to be given its place in the expected list.
  w.reconf.populateCommandLineArray();
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal",
                                      "--local-identifier",
                                      "li",
                                      "--key",
                                      "newkey2",
                                      "--force-local",
                                      "--proxy-host",
                                      "10.0.0.1",
                                      "--proxy-port",
                                      "3128",
                                      "--proxy-user",
                                      "u",
                                      "--proxy-pass",
                                      "pw",
                                      "--log-file",
                                      dir.path + "/out.log",
                                      "--https-ports",
                                      "8443",
                                      "--verbose",
                                      "3",
                                      "--connect-timeout",
                                      "20",
                                      "--include-hosts",
                                      "a.com",
                                      "b.org"}));
}

TEST(CommandReconfiguration, KeySetWithTheIdentifierBehindItReachesForksBare) {
  Reconfigured w({"--key", "oldkey1", "--local-identifier", "li"});
  w.apply("");
  // A key that already carries the identifier behind it.
  w.keys.setAccessKey(AccessKey("formkey3-li", "li"));
  // The "-li" at the end is taken off, giving "formkey3". A fork receives "--local-identifier li"
  // too and joins the two itself; with the long form the identifier would be in its credential
  // twice.
  w.reconf.populateCommandLineArray();
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal", "--local-identifier", "li", "--key", "formkey3"}));
}

TEST(CommandReconfiguration, AfterAnyConfigurationRequestParsingIsOnAndABareVerboseStaysBare) {
  Reconfigured w({"--key", "abc"});
  EXPECT_TRUE(w.apply("--verbose").empty());
  w.reconf.postProcess();
  EXPECT_TRUE(w.cc().requestParsing);
  EXPECT_TRUE(w.cc().verboseLogging);
  w.reconf.populateCommandLineArray();
  // A value written out would stand last in its place, so this shows that the flag came back
  // alone.
  EXPECT_EQ(w.cmd.cmdLineArray.back(), "--verbose");
}

TEST(CommandReconfiguration, LeftoverArgumentsAreReportedMasked) {
  Reconfigured w({"--key", "abc"});
  // The text is split at single blanks, so the double blank gives an empty word, reported as "".
  // "-k" is not known on this route, unlike at start-up, and the word behind it is masked all the
  // same.
  EXPECT_TRUE(w.apply("--force-local  -k secretkey9").empty());
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].first, "CLI_ARGS_UNRECOGNIZED");
  EXPECT_EQ(w.events[0].second["args"], (nlohmann::ordered_json{"", "-k", SECRET_MASK}));
  EXPECT_EQ(CommandReconfiguration::maskedText("--key abc --proxy-pass=pw --force-local"),
            std::string("--key ") + SECRET_MASK + " --proxy-pass=" + SECRET_MASK + " --force-local");
}

TEST(CommandReconfiguration, ChecksCollectTheirProblemsInOrder) {
  test::TempDir dir{"qv-reconf-checks"};
  const std::string folder = dir.path;
  {
    std::ofstream pac(folder + "/bad.pac");
    pac << "function FindProxyForURL(";
  }
  const struct {
    std::string text;
    std::vector<ReconfigurationProblem> problems;
  } cases[] = {
      {"--key ab-cd", {{"(key form)", 3001}}},
      {"--proxy-host p", {{"Invalid value for --proxy-port param", 3010}}},
      {"--proxy-host p --proxy-port 70000", {{"Invalid value for --proxy-port param", 3010}}},
      {"--proxy-host p --proxy-port 80 --proxy-user u", {{"Please enter password for proxy.", std::nullopt}}},
      {"--local-proxy-host p --local-proxy-port x", {{"Invalid value for --local-proxy-port param", 3009}}},
      {"--log-file /no/such/folder/x.log",
       {{"The path specified for --log-file doesn't exist. Please specify a valid path.", std::nullopt}}},
      {"--pac-file " + folder + "/none.pac",
       {{"Pac File \"" + folder + "/none.pac\" doesn't exist!", 3013},
        {"Unable to parse pac-file. Please check for syntax errors.", 3012}}},
      {"--pac-file " + folder + "/bad.pac", {{"Unable to parse pac-file. Please check for syntax errors.", 3012}}},
      {"--https-ports 8443,abc,x", {{"Please enter a valid Port Number.", std::nullopt}}},
      {"--use-ca-certificate /no/ca.pem", {{"Certificate File at \"/no/ca.pem\" doesn't exist!", std::nullopt}}},
      {"--only localhost",
       {{"Invalid value for local server hosts.", 3006}, {"Invalid value for host_port param", 3006}}},
      {"--only localhost,80,0 --include-hosts a.com",
       {{"--only enables compatibility mode, where --include-hosts and --exclude-hosts are not available",
         std::nullopt}}},
      {"--only localhost,80,0,other,8080,1", {}},
      {"--only localhost,80,0 --force-local", {}},
  };
  for (const auto& c : cases) {
    Reconfigured w({"--key", "abc"});
    // Takes the place of PAC compilation: a path compiles if the file exists and the path does not
    // contain "bad". A nonexistent file therefore yields two problems, not found and not parsed,
    // and bad.pac just the second.
    w.hooks.compile = [](const std::string& path) {
      return std::filesystem::exists(path) && path.find("bad") == std::string::npos;
    };
    auto expected = c.problems;
    // The table cannot name this message, as it is read from the worker's error texts and the
    // worker is created inside the loop. The marker is replaced here.
    for (auto& p : expected)
      if (p.message == "(key form)") p.message = w.env.errors.AUTH_TOKEN_ALPHA_NUMERIC;
    // The vectors are compared whole, so number, order and codes count. "8443,abc,x" has two bad
    // ports but gives one problem.
    EXPECT_EQ(w.apply(c.text), expected) << c.text;
  }
}

TEST(CommandReconfiguration, OnlyWithForceLocalForwardsAllHostsAndWarns) {
  Reconfigured w({"--key", "abc"});
  EXPECT_TRUE(w.apply("--only localhost,80,0 --force-local").empty());
  // The two flags are not reported as a conflict. Forwarding everything wins: the host-only mode
  // is switched off and the servers come down to the one entry "*".
  EXPECT_FALSE(w.switches.hostOnly);
  ASSERT_EQ(w.cc().servers->size(), 1u);
  EXPECT_EQ((*w.cc().servers)[0].host, "*");
  EXPECT_NE(w.out.find("--force-local overrides --only and the parameter gets ignored"), std::string::npos);
}

TEST(CommandReconfiguration, OnlyGroupsBecomeServersAndLocalHosts) {
  const struct {
    std::string text;
    bool valid;
    size_t servers;
  } cases[] = {
      {"localhost,8000,0,https://abc.example.com/x,8443,1", true, 2},
      {"*,80,0", true, 1},
      {"*.example.com,80,1", true, 1},
      {"a*b,80,0", false, 0},
      {"*x,80,0", false, 0},
      {"h?st,80,0", false, 0},
      {"localhost,0,0", false, 0},
      {"localhost,65536,0", false, 0},
      {"localhost,80,2", false, 0},
      {"localhost,80,", false, 0},
      {"localhost,80,0,", false, 0},
  };
  for (const auto& c : cases) {
    Reconfigured w({"--key", "abc"});
    w.reconf.resetConfiguration();
    // The text comes in groups of host, port and 0 or 1. Ports 0 and 65536 fall just outside the
    // valid range, and a trailing comma starts a group that is incomplete. A returned problem
    // means the text was refused.
    auto problem = w.reconf.setUpHostOnlyConfig(c.text);
    EXPECT_EQ(!problem.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    ASSERT_EQ(w.cc().servers->size(), c.servers) << c.text;
    // The reset leaves one "*" entry in localHosts, so a count equal to the number of groups shows
    // that the entry was replaced and not added to.
    EXPECT_EQ(w.repeaterConfig.localHosts.size(), c.servers) << c.text;
  }
  Reconfigured w({"--key", "abc"});
  w.reconf.setUpHostOnlyConfig("*,80,0,https://abc.example.com:9/x,8443,1");
  EXPECT_EQ((*w.cc().servers)[0].host, " ");
  EXPECT_EQ(w.repeaterConfig.localHosts[1].host, "abc.example.com");
  EXPECT_EQ(w.repeaterConfig.localHosts[1].port, "8443");
  EXPECT_EQ(w.repeaterConfig.localHosts[1].ssl, "1");
}

TEST(CommandReconfiguration, PacFileInTheTextRequestsItsRouteWithoutEndingTheProcess) {
  test::TempDir dir{"qv-reconf-pac"};
  const std::string pac = dir.path + "/p.pac";
  {
    std::ofstream out(pac);
    out << "function FindProxyForURL(url, host) { return 'DIRECT'; }";
  }
  Reconfigured w({"--key", "abc"});
  int routes = 0;
  // The route fails with a text. postProcess must still call its callback and leave the exit code
  // empty, since ending the process would take down a running worker.
  w.hooks.install = [&](auto done) {
    ++routes;
    done(std::string("no route"));
  };
  EXPECT_TRUE(w.apply("--pac-file " + pac).empty());
  bool done = false;
  w.reconf.postProcess([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(routes, 1);
  EXPECT_FALSE(w.exitCode.has_value());
  w.reconf.populateCommandLineArray();
  // The text had no "--key", so after the reset there is no key to write.
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal", "--pac-file", pac}));
}

// A configure request builds its settings on a draft: nothing of it is seen
// before the commit (a dropped draft leaves no trace), the commit takes the
// whole value and changes the key once, and an event sent on the way masks
// the draft's secrets too.
TEST(CommandReconfiguration, ADraftIsTakenWholeOrNotAtAll) {
  Reconfigured w({"--key", "oldkey1", "--local-identifier", "li", "--proxy-host", "p", "--proxy-port", "3128"});
  test::CountingKeyDoor door{w.keys};
  CommandReconfiguration live{w.ctx, door, w.hooks};
  const Args argsBefore = w.cmd.cmdLineArray;
  auto build = [](CommandReconfiguration::Draft& draft) {
    draft.clearCommandLineArray();
    draft.resetConfiguration();
    // The second newkey2 is a stray word with no flag before it. It has to be masked nonetheless,
    // because it equals the key held in the draft; the check of the event below looks for it.
    draft.initViaCLI("--key newkey2 x newkey2 --force-local --include-hosts a.com");
    return draft.validateCliArgs();
  };
  {
    CommandReconfiguration::Draft dropped(live);
    EXPECT_TRUE(build(dropped).empty());
  }
  EXPECT_EQ(door.changes, 0);
  EXPECT_EQ(w.key().key(), "oldkey1");
  EXPECT_EQ(w.cmd.cmdLineArray, argsBefore);
  ASSERT_TRUE(w.cc().proxy.has_value());
  EXPECT_TRUE(w.switches.setUpProxy);
  EXPECT_FALSE(w.switches.forwardAllHosts.value_or(false));
  EXPECT_TRUE(w.cc().includeHosts.empty());
  EXPECT_TRUE(w.hostFilters.hostAllowedRegexes.empty());
  // The event is what remains of the dropped draft: it goes out while the draft is being built,
  // not at the commit.
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].first, "CLI_ARGS_UNRECOGNIZED");
  EXPECT_EQ(w.events[0].second.dump().find("newkey2"), std::string::npos) << w.events[0].second.dump();

  CommandReconfiguration::Draft draft(live);
  EXPECT_TRUE(build(draft).empty());
  live.commit(std::move(draft.settings()));
  // The reset of the key and the new key were both made on the draft, and the worker sees one
  // change.
  EXPECT_EQ(door.changes, 1);
  EXPECT_EQ(w.key().key(), "newkey2");
  EXPECT_EQ(w.key().credential(), "newkey2-li");
  EXPECT_TRUE(w.key().accepted());
  EXPECT_FALSE(w.cc().proxy.has_value());
  EXPECT_FALSE(w.switches.setUpProxy);
  EXPECT_TRUE(w.switches.forwardAllHosts.value_or(false));
  EXPECT_EQ(w.cc().includeHosts, Args{"a.com"});
  EXPECT_EQ(w.hostFilters.hostAllowedRegexes.size(), 1u);
  // commit does not refill the list: the old "--key" and proxy flags are gone, and the new ones
  // appear once populateCommandLineArray is called.
  EXPECT_EQ(w.cmd.cmdLineArray, (Args{"/opt/qv/QuorvaneLocal", "--local-identifier", "li"}));
}

}  // namespace
}  // namespace qv
