// Command lines against the command-configuration record and the shared
// records they fill.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TestWorker.hpp"
#include "config/Masking.hpp"

namespace qv {
namespace {

using test::ScopedEnv;
using test::TestWorker;
using json = nlohmann::json;
using Type = ProxyRecord::Type;

// Every case runs without the variables the supervisor sets.
class CommandLines : public ::testing::Test {
 protected:
  // googletest builds a fresh fixture for each TEST_F, so these five are in place before the body
  // starts. A test that wants one of the variables set declares its own ScopedEnv in the body; as
  // a local it is destroyed before these members, so the overrides unwind in reverse order.
  ScopedEnv noFork_{"QUORVANE_FORKED_PROCESS_ID", std::nullopt};
  ScopedEnv noDiscovery_{"DETECTED_PROXY_SETTINGS", std::nullopt};
  ScopedEnv noSandbox_{"DETECTED_SANDBOX_LOG", std::nullopt};
  ScopedEnv noUser_{"QUORVANE_USER", std::nullopt};
  ScopedEnv noUserName_{"QUORVANE_USERNAME", std::nullopt};
};

// One command line that start-up accepts, with what it must leave behind. The args leave out the
// executable: the worker puts "/opt/qv/QuorvaneLocal" in front, as the row named "the run mode"
// shows.
struct Case {
  const char* name;
  std::vector<std::string> args;
  // Runs after the start-up, on the same worker. An ASSERT in one of these lambdas returns from
  // the lambda alone, so the loop still reaches the next row.
  std::function<void(TestWorker&)> check;
};

TEST_F(CommandLines, FillTheRecord) {
  // A command line that ends the process does not belong here, because the loop below expects no
  // exit code and a continued start-up from each row. Such lines go to EndTheProcess.
  const std::vector<Case> cases{
      {"a key with dashes and dots",
       {"--key", "ab-c.d_e#f.g-h"},
       [](TestWorker& w) {
         // Each dash of the key is turned into "#", while the dots, the underscore and the "#"
         // already there stay. The credential uses a dash to join key and identifier, as in "K-X"
         // further down; with no identifier it equals the key.
         EXPECT_EQ(w.key().key(), "ab#c.d_e#f.g#h");
         EXPECT_EQ(w.key().credential(), "ab#c.d_e#f.g#h");
       }},
      {"a positional key of digits", {"12345"}, [](TestWorker& w) { EXPECT_EQ(w.key().key(), "12345"); }},
      {"-k wins over --key", {"--key", "A", "-k", "B"}, [](TestWorker& w) { EXPECT_EQ(w.key().key(), "B"); }},
      {"an empty --key takes the positional", {"K", "--key"}, [](TestWorker& w) { EXPECT_EQ(w.key().key(), "K"); }},
      {"a repeated --key keeps the last",
       {"--key", "A", "--key", "B"},
       [](TestWorker& w) { EXPECT_EQ(w.key().key(), "B"); }},
      {"force-local = false",
       {"--force-local=false", "K"},
       [](TestWorker& w) {
         // An empty optional does not compare equal to false, so this demands that
         // "--force-local=false" stored an explicit false. The value is part of the same word,
         // which leaves K as the positional key.
         EXPECT_EQ(w.switches.forwardAllHosts, false);
         EXPECT_EQ(w.key().key(), "K");
       }},
      {"force-local before the key",
       {"--force-local", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.switches.forwardAllHosts, true);
         EXPECT_EQ(w.key().key(), "K");
       }},
      {"switches",
       {"--force", "--only-gantrel", "--force-proxy", "--key", "K"},
       [](TestWorker& w) {
         EXPECT_TRUE(w.identity.killOtherRunning);
         EXPECT_TRUE(w.identity.onlyGantrel);
         EXPECT_TRUE(w.switches.forceProxy);
       }},
      {"older switches",
       {"-F", "-onlyGantrel", "-forcelocal", "-forceproxy", "-skipCheck", "K"},
       [](TestWorker& w) {
         EXPECT_TRUE(w.identity.killOtherRunning);
         EXPECT_TRUE(w.identity.onlyGantrel);
         EXPECT_EQ(w.switches.forwardAllHosts, true);
         EXPECT_TRUE(w.switches.forceProxy);
         EXPECT_EQ(w.key().key(), "K");
         EXPECT_EQ(w.out.find("Unrecognized"), std::string::npos);
       }},
      {"verbose before a flag is true",
       {"--verbose", "--key", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().logLevel, json(true)); }},
      {"verbose number", {"--verbose", "3", "K"}, [](TestWorker& w) { EXPECT_EQ(w.cc().logLevel, json(3)); }},
      {"-v beats -vvv", {"-v", "-vvv", "K"}, [](TestWorker& w) { EXPECT_EQ(w.cc().logLevel, json(1)); }},
      {"-vv beats --verbose",
       {"-vv", "K", "--verbose", "4"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().logLevel, json(2)); }},
      {"upstream proxy flags",
       {"--proxy-host", "h", "--proxy-port", "8080", "--proxy-user", "u", "--proxy-pass", "p", "K"},
       [](TestWorker& w) {
         // ASSERT rather than EXPECT, because the lines below dereference the optional and must
         // not run when no proxy was recorded.
         ASSERT_TRUE(w.cc().proxy);
         EXPECT_EQ(w.cc().proxy->type, Type::HostPort);
         EXPECT_EQ(w.cc().proxy->host, "h");
         // "--proxy-port" keeps its text as a JSON string, and json("8080") differs from
         // json(8080). The older "-proxyPort" stores a number instead (0x1F becomes 31), so a
         // reader of the port has to cope with both types.
         EXPECT_EQ(w.cc().proxy->port, json("8080"));
         EXPECT_EQ(w.cc().proxy->username, "u");
         EXPECT_EQ(w.cc().proxy->password, "p");
         EXPECT_EQ(w.cc().cmdLineProxy, "--proxy-host");
         EXPECT_TRUE(w.switches.setUpProxy);
       }},
      {"proxy host without the rest",
       {"--proxy-host", "h", "K"},
       [](TestWorker& w) {
         ASSERT_TRUE(w.cc().proxy);
         // The host alone is enough to create the record. An absent port is a JSON null, whereas
         // absent credentials are empty optionals, so the two need different tests.
         EXPECT_TRUE(w.cc().proxy->port.is_null());
         EXPECT_FALSE(w.cc().proxy->username);
         EXPECT_FALSE(w.cc().proxy->password);
       }},
      {"PAC file replaces the proxy host",
       {"--proxy-host", "h", "--pac-file", "/p.pac", "K"},
       [](TestWorker& w) {
         ASSERT_TRUE(w.cc().proxy);
         // Both options are applied, and the PAC file ends up as the record's type. cmdLineProxy
         // still names "--proxy-host" afterwards, so that field tells which flag was given and not
         // what kind of proxy is in force.
         EXPECT_EQ(w.cc().proxy->type, Type::PacFile);
         EXPECT_EQ(w.cc().cmdLineProxy, "--proxy-host");
         EXPECT_EQ(w.cc().usePacConfig, "--pac-file");
         EXPECT_EQ(w.cc().pacFile, "/p.pac");
       }},
      {"older proxy forms",
       {"-proxyHost", "h", "-proxyPort", "0x1F", "-proxyUser", "u", "-proxyPass", "p", "K"},
       [](TestWorker& w) {
         ASSERT_TRUE(w.cc().proxy);
         EXPECT_EQ(w.cc().proxy->host, "h");
         EXPECT_EQ(w.cc().proxy->port, json(31));
         EXPECT_EQ(w.cc().proxy->username, "u");
         EXPECT_EQ(w.cc().proxy->password, "p");
         EXPECT_TRUE(w.switches.setUpProxy);
         EXPECT_EQ(w.key().key(), "K");
       }},
      {"older proxy port that is no number",
       {"-proxyHost", "h", "-proxyPort", "x1", "K"},
       [](TestWorker& w) {
         // The type is checked first because get<double>() throws on a JSON value that is no
         // number. NaN is unequal even to itself, so the next line has to use std::isnan and not a
         // comparison.
         ASSERT_TRUE(w.cc().proxy && w.cc().proxy->port.is_number_float());
         EXPECT_TRUE(std::isnan(w.cc().proxy->port.get<double>()));
       }},
      {"older proxy host never replaces a PAC file",
       {"--pac-file", "/p.pac", "-proxyHost", "h", "-k", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().proxy->type, Type::PacFile);
         EXPECT_NE(w.out.find("Unrecognized argument will be ignored: -proxyHost"), std::string::npos);
       }},
      {"older proxy password needs the user name",
       {"-k", "K", "-proxyHost", "h", "-proxyPass", "p"},
       [](TestWorker& w) {
         EXPECT_FALSE(w.cc().proxy->password);
         // The escape byte must follow the flag name at once, which shows that the line names the
         // flag and that the password "p" is not printed beside it.
         EXPECT_NE(w.out.find("Unrecognized argument will be ignored: -proxyPass\x1b"), std::string::npos);
       }},
      {"a proxy port without a host is a leftover",
       {"-k", "K", "-proxyPort", "3128"},
       [](TestWorker& w) {
         EXPECT_FALSE(w.cc().proxy);
         EXPECT_NE(w.out.find("Unrecognized argument will be ignored: -proxyPort\x1b"), std::string::npos);
       }},
      {"local proxy becomes the proxy at the end",
       {"-localProxyHost", "lh", "-localProxyPort", "8x", "-localProxyUser", "u", "K"},
       [](TestWorker& w) {
         // The local proxy is collected in localProxy first and moved to proxy when no upstream
         // proxy was given, which is why localProxy is empty afterwards.
         ASSERT_TRUE(w.cc().proxy);
         EXPECT_EQ(w.cc().proxy->type, Type::LocalProxy);
         EXPECT_EQ(w.cc().proxy->host, "lh");
         // Parsing stops at the first character that is no digit, so "8x" gives 8; compare "x1"
         // above, which has no leading digit and gives NaN.
         EXPECT_EQ(w.cc().proxy->port, json(8));
         EXPECT_EQ(w.cc().proxy->username, "u");
         EXPECT_FALSE(w.cc().localProxy);
         // The newer spelling is recorded although the older "-localProxyHost" was typed.
         // setUpProxy stays false below: a local proxy alone does not ask for the routing that an
         // upstream proxy gets.
         EXPECT_EQ(w.cc().cmdLineProxy, "--local-proxy-host");
         EXPECT_FALSE(w.switches.setUpProxy);
       }},
      {"older local proxy is ignored beside an upstream proxy",
       {"--proxy-host", "h", "-localProxyHost", "lh", "-k", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().cmdLineProxy, "--proxy-host");
         EXPECT_FALSE(w.cc().localProxy);
       }},
      {"region",
       {"--region", "eu", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().forcedRepeater, "eu");
         EXPECT_EQ(w.repeaterConfig.repeaterAddress, std::vector<std::string>{"eu"});
       }},
      {"-r wins over --region",
       {"--region", "eu", "-r", "us", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().forcedRepeater, "us"); }},
      {"parallel runs",
       {"--parallel-runs", "0x10", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().parallelRuns, json(16)); }},
      {"older parallel runs",
       {"-parallelRuns", "25", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().parallelRuns, json("25")); }},
      {"host patterns",
       {"--include-hosts", "a", "b", "--exclude-hosts", "10.0.0.0/8", "--key", "K"},
       [](TestWorker& w) {
         // "--include-hosts" takes the words up to the next flag, here both a and b. That is why
         // the key comes through "--key" and not as a positional.
         EXPECT_EQ(w.cc().includeHosts, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(w.cc().excludeHosts, std::vector<std::string>{"10.0.0.0/8"});
         EXPECT_EQ(w.hostFilters.hostAllowedRegexes.size(), 2u);
         EXPECT_EQ(w.hostFilters.hostDisallowedSubnets.size(), 1u);
         EXPECT_TRUE(w.hostFilters.hostDisallowedRegexes.empty());
       }},
      {"an unsafe pattern stays in the record only",
       {"--include-hosts", "a*b*c*d*e*f*g*h*i*", "--key", "K"},
       [](TestWorker& w) {
         // The record repeats what was typed, one entry with nine stars, but no expression is
         // built from it. The two sizes may therefore differ, and the record cannot be used to
         // count the active filters.
         EXPECT_EQ(w.cc().includeHosts.size(), 1u);
         EXPECT_TRUE(w.hostFilters.hostAllowedRegexes.empty());
       }},
      {"no patterns",
       {"K"},
       [](TestWorker& w) {
         EXPECT_TRUE(w.cc().includeHosts.empty());
         EXPECT_TRUE(w.cc().excludeHosts.empty());
       }},
      {"only with a flag",
       {"--only", "localhost,8000,0", "K"},
       [](TestWorker& w) {
         EXPECT_TRUE(w.switches.hostOnly);
         EXPECT_EQ(w.cc().hostOnly, "localhost,8000,0");
       }},
      {"older only with a positional server list",
       {"-only", "K", "localhost,8000,0,a.test,443,1"},
       [](TestWorker& w) {
         // "-only" is a bare switch here, so the list arrives as the second positional. K is the
         // first and becomes the key; the list is then taken by "-only", which is why no
         // "Unrecognized" line appears.
         EXPECT_TRUE(w.switches.hostOnly);
         EXPECT_EQ(w.key().key(), "K");
         EXPECT_EQ(w.cc().hostOnly, "localhost,8000,0,a.test,443,1");
         EXPECT_EQ(w.out.find("Unrecognized"), std::string::npos);
       }},
      {"key then -f and a folder",
       {"K", "-f", "/srv/site"},
       [](TestWorker& w) {
         EXPECT_EQ(w.key().key(), "K");
         // The folder is stored twice, in the record and among the switches, so a change to how
         // one is filled has to keep the other in step.
         EXPECT_EQ(w.switches.localServerFlag, 1);
         EXPECT_EQ(w.cc().path, "/srv/site");
         EXPECT_EQ(w.switches.localFolderPath, "/srv/site");
       }},
      {"--folder",
       {"--folder", "/srv/site", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.switches.localServerFlag, 1);
         EXPECT_EQ(w.cc().path, "/srv/site");
       }},
      {"-f and a folder alone take the dashboard route",
       {"-f", "/srv/site"},
       [](TestWorker& w) {
         // A folder is no key, so the error code 2001 is noted, yet start-up goes on because the
         // dashboard is enabled. With "--disable-dashboard" added, a lone folder ends the process
         // with code 2, as EndTheProcess shows.
         EXPECT_EQ(w.cmd.keyErrorCode, 2001);
         EXPECT_TRUE(w.identity.enableKavrelDashboard);
         EXPECT_TRUE(w.continued);
       }},
      {"no argument takes the dashboard route",
       {},
       [](TestWorker& w) {
         EXPECT_EQ(w.cmd.keyErrorCode, 2001);
         EXPECT_FALSE(w.key().key());
         EXPECT_TRUE(w.continued);
       }},
      {"app mode needs no key", {"--app"}, [](TestWorker& w) { EXPECT_EQ(w.cmd.keyErrorCode, -1); }},
      {"public interface",
       {"--public-interface-services", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cc().publicInterfaceServices, true); }},
      {"public interface with the container override",
       {"--public-interface-services", "--no-container", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().publicInterfaceServices, false);
         EXPECT_EQ(w.args.appCompat().getServerHost(), "127.0.0.1");
       }},
      {"machine identifier",
       {"--identifier", "abc:def:1", "K"},
       [](TestWorker& w) {
         // machineId keeps the whole text, while appIdentifier takes the part before the first
         // colon: "abc:def:1" gives "nativeapp:abc". Without "--app" the tunnel gets no identifier
         // from it.
         EXPECT_EQ(w.identity.machineId, "abc:def:1");
         EXPECT_EQ(w.identity.appIdentifier, "nativeapp:abc");
         EXPECT_FALSE(w.cc().tunnelIdentifier);
       }},
      {"app mode with a machine identifier",
       {"--key", "K", "--app", "--app-version", "1.2.3", "--identifier", "m1"},
       [](TestWorker& w) {
         // In app mode the machine identifier serves when no "--local-identifier" was given.
         // onlyGantrel stays false, because that switch follows an identifier the user chose, as
         // the next row shows.
         EXPECT_EQ(w.cc().tunnelIdentifier, "nativeapp:m1");
         EXPECT_FALSE(w.identity.onlyGantrel);
         EXPECT_TRUE(w.args.appCompat().checkForApp());
         EXPECT_EQ(w.identity.isApp, true);
         EXPECT_EQ(w.identity.userSpecifiedForksCount, 1);
         EXPECT_EQ(w.analytics.SOURCE, "app");
         EXPECT_EQ(w.identity.installerVersion, "1.2.3");
         // The credential is the key, a dash and the tunnel identifier: "K" and "nativeapp:m1"
         // give "K-nativeapp:m1". getConfigKeyForApp applies the same join to another key.
         EXPECT_EQ(w.key().credential(), "K-nativeapp:m1");
         EXPECT_NE(w.out.find("Setting default local-identifier for QuorvaneLocal application..."), std::string::npos);
         EXPECT_EQ(w.args.appCompat().getConfigKeyForApp("N").credential(), "N-nativeapp:m1");
       }},
      {"app mode with a local identifier",
       {"K", "--app", "--local-identifier", "X", "--identifier", "m1"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().tunnelIdentifier, "X");
         EXPECT_TRUE(w.identity.onlyGantrel);
         EXPECT_EQ(w.args.appCompat().getConfigKeyForBinary("N").credential(), "N-X");
       }},
      {"source wins over app",
       {"K", "--app", "--source", "ci"},
       [](TestWorker& w) { EXPECT_EQ(w.analytics.SOURCE, "ci"); }},
      {"local identifier",
       {"--local-identifier", "X", "--key", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().tunnelIdentifier, "X");
         EXPECT_TRUE(w.identity.onlyGantrel);
         EXPECT_EQ(w.key().credential(), "K-X");
         EXPECT_NE(w.out.find("Setting a custom local-identifier...\n"), std::string::npos);
         EXPECT_NE(w.out.find("The local-identifier for this tunnel is:  X\n"), std::string::npos);
       }},
      {"empty local identifier",
       {"--local-identifier", "", "--key", "K"},
       [](TestWorker& w) {
         // An empty identifier counts as none: it is not stored, adds no dash to the credential
         // and does not switch on onlyGantrel. The user gets a warning, and start-up continues.
         EXPECT_FALSE(w.cc().tunnelIdentifier);
         EXPECT_FALSE(w.identity.onlyGantrel);
         EXPECT_TRUE(w.args.noLocalIdentifier());
         EXPECT_EQ(w.key().credential(), "K");
         EXPECT_NE(w.out.find("[WARNING] \"--local-identifier\" flag used but no identifier supplied"),
                   std::string::npos);
         EXPECT_TRUE(w.continued);
       }},
      {"older identifier forms, the last applied wins",
       {"-localIdentifier", "b", "-tunnelIdentifier", "a", "K"},
       [](TestWorker& w) {
         // "a" comes later on the command line but "b" wins, so the order in which the program
         // applies the spellings decides, not the order of typing.
         EXPECT_EQ(w.cc().tunnelIdentifier, "b");
         EXPECT_EQ(w.key().credential(), "K-b");
         EXPECT_TRUE(w.identity.onlyGantrel);
         EXPECT_EQ(w.out.find("The local-identifier for this tunnel is"), std::string::npos);
       }},
      {"daemon child and log file",
       {"-daemonInstance", "-logFile", "/tmp/x.log", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.identity.daemonInstance, true);
         EXPECT_EQ(w.cc().logFilePath, "/tmp/x.log");
       }},
      {"empty log file", {"--log-file", "--key", "K"}, [](TestWorker& w) { EXPECT_EQ(w.cc().logFilePath, ""); }},
      {"https ports",
       {"--https-ports", "8443,,9443", "K"},
       [](TestWorker& w) {
         // The split keeps the empty part between the two commas, so three entries result. Code
         // that reads the list must expect an empty text in it.
         EXPECT_EQ(w.cc().httpsPorts, (std::vector<std::string>{"8443", "", "9443"}));
       }},
      {"NTLM",
       {"--ntlm-username", "u", "--ntlm-password", "p", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().ntlmUsername, "u");
         EXPECT_EQ(w.cc().ntlmPassword, "p");
         // Once there is a user name, the omitted parts are set to empty text rather than left
         // absent. The next row shows the opposite: with no user name, even a given password is
         // not read.
         EXPECT_EQ(w.cc().ntlmDomain, "");
         EXPECT_EQ(w.cc().ntlmWorkstation, "");
       }},
      {"NTLM password alone is not read",
       {"--ntlm-password", "p", "K"},
       [](TestWorker& w) {
         EXPECT_FALSE(w.cc().ntlmUsername);
         EXPECT_FALSE(w.cc().ntlmPassword);
       }},
      {"trusted hosts",
       {"--trusted-hosts", "a.test,b.test", "K"},
       [](TestWorker& w) {
         // They follow the allowed origins of the settings.
         auto expected = w.settings.allowedWebOrigins;
         expected.insert(expected.end(), {"a.test", "b.test"});
         // The nine origins of the settings plus the two given here make 11, so a new default
         // origin changes this number.
         EXPECT_EQ(expected.size(), 11u);
         EXPECT_EQ(w.identity.POSSIBLE_ACCES_HEADER_VALUES, expected);
       }},
      {"service host: enterprise wins over --qv-host",
       {"--qv-host", "h.test", "--enterprise", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().enterprise, true);
         EXPECT_EQ(w.repeaterConfig.qvHost, w.settings.enterpriseServer);
       }},
      {"--qv-host", {"--qv-host", "h.test", "K"}, [](TestWorker& w) { EXPECT_EQ(w.repeaterConfig.qvHost, "h.test"); }},
      {"enterprise ignores leftovers",
       {"--enterprise", "K", "extra"},
       [](TestWorker& w) { EXPECT_EQ(w.out.find("Unrecognized"), std::string::npos); }},
      {"diagnostics and certificates",
       {"--debug-utility", "--debug-url", "x.test", "--use-system-installed-ca", "--use-ca-certificate", "/c.pem", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.cc().debugUtil, true);
         EXPECT_EQ(w.cc().debugURL, "x.test");
         EXPECT_EQ(w.cc().useSystemCA, true);
         EXPECT_EQ(w.cc().windowsCertificate, "/c.pem");
       }},
      {"others",
       {"--custom-repeater", "r1", "--conf", "/c.json", "--connect-timeout", "5", "--utc-logging",
        "--disable-dashboard", "K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.switches.customRepeater, "r1");
         EXPECT_EQ(w.identity.config_file_path, "/c.json");
         EXPECT_EQ(w.cc().connectTimeout, "5");
         EXPECT_TRUE(w.log.utcLogging);
         EXPECT_EQ(w.cc().disableKavrel, true);
         EXPECT_FALSE(w.identity.enableKavrelDashboard);
         EXPECT_NE(w.out.find("Skipping initialisation of configuration console because: user disabled setup"),
                   std::string::npos);
       }},
      {"client protocol",
       {"--client-protocol", "IPv6", "K"},
       [](TestWorker& w) { EXPECT_EQ(w.cmd.clientPreferredProtocol, "ipv6"); }},
      {"everything after -- is positional",
       {"--", "--key", "K"},
       [](TestWorker& w) {
         // After "--" even "--key" is a plain word. It is the first positional and so becomes the
         // key, with its two dashes changed to "##"; K is left over.
         EXPECT_EQ(w.key().key(), "##key");
         // The leftover stood after "--key": it is shown masked.
         EXPECT_NE(w.out.find(std::string("Unrecognized argument will be ignored: ") + SECRET_MASK + "\x1b"),
                   std::string::npos);
       }},
      {"a first argument ending in .js is an ordinary positional",
       {"app.js"},
       [](TestWorker& w) { EXPECT_EQ(w.key().key(), "app.js"); }},
      {"the run mode",
       {"K"},
       [](TestWorker& w) {
         EXPECT_EQ(w.identity.nodeExecMode, "binary");
         EXPECT_FALSE(w.identity.skipVersionUpdate);
         EXPECT_EQ(w.cmd.cmdLineArray, (std::vector<std::string>{"/opt/qv/QuorvaneLocal", "K"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new worker per row keeps one command line's settings out of the next.
    TestWorker w(c.args);
    w.run();
    EXPECT_FALSE(w.exitCode) << w.all();
    EXPECT_TRUE(w.continued) << w.all();
    c.check(w);
  }
}

TEST_F(CommandLines, UserNameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> user, userName, expected;
  };
  const std::vector<Case> cases{
      {"u", "n", "u"}, {"", "n", "n"}, {std::nullopt, "n", "n"}, {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    // These live for one iteration and hide the fixture's overrides. QUORVANE_USER wins unless it
    // is unset or empty: "" with "n" gives "n". With neither set, the name is an empty text.
    ScopedEnv user("QUORVANE_USER", c.user);
    ScopedEnv name("QUORVANE_USERNAME", c.userName);
    TestWorker w({"K"});
    w.run();
    EXPECT_EQ(w.repeaterConfig.userName, c.expected);
  }
}

TEST_F(CommandLines, DiscoveredCredentialsComeFromTheEnvironment) {
  ScopedEnv discovery("DETECTED_PROXY_SETTINGS", R"({"state":2,"user":"du","password":"dp"})");
  TestWorker w({"--proxy-host", "h", "--proxy-port", "3128", "K"});
  w.run();
  EXPECT_EQ(w.cc().proxy->username, "du");
  EXPECT_EQ(w.cc().proxy->password, "dp");
  // The discovered pair is still in the environment here. Naming a user on the command line rules
  // out both of its halves, so "dp" is not paired with "me" and the password stays empty.
  TestWorker own({"--proxy-host", "h", "--proxy-user", "me", "K"});
  own.run();
  EXPECT_EQ(own.cc().proxy->username, "me");
  EXPECT_FALSE(own.cc().proxy->password);
}

TEST_F(CommandLines, SecretsNeverShow) {
  {
    TestWorker w({"-enableLoggingForAPI", "SECRETKEY", "--proxy-pass=pw", "--local-identifier", "x"});
    w.run();
    // cmdParams is the command line in a form fit to be shown: a secret is masked both as the next
    // word and behind "=", while the plain identifier stays readable. The key itself still reaches
    // the record unmasked.
    EXPECT_EQ(w.cc().cmdParams, std::string("/opt/qv/QuorvaneLocal -enableLoggingForAPI ") + SECRET_MASK +
                                    " --proxy-pass=" + SECRET_MASK + " --local-identifier x");
    EXPECT_EQ(w.key().key(), "SECRETKEY");
  }
  {
    // A value that begins with "-" is no value to the parser: it stays a
    // leftover, and the leftover line must not show it.
    TestWorker w({"--key", "K", "--proxy-pass", "-s3cret"});
    w.run();
    EXPECT_EQ(w.all().find("s3cret"), std::string::npos) << w.all();
    EXPECT_NE(w.out.find(std::string("Unrecognized argument will be ignored: ") + SECRET_MASK), std::string::npos);
  }
}

struct EndCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> printed;       // in this order, on either stream
  const char* reportedMessage = nullptr;  // of the failure report
};

TEST_F(CommandLines, EndTheProcess) {
  const std::vector<EndCase> cases{
      {"reserved identifier",
       {"--local-identifier", "quorvane-fork-1", "--key", "K"},
       126,
       {"Setting a custom local-identifier...",
        "\"quorvane-fork-1\" is a reserved name, please use a different local identifier",
        "SYS_CONFLICT:1004 https://"},
       "The use of quorvane-fork-1 is disallowed. Please use a different --local-identifier."},
      {"older reserved identifier",
       {"K", "-uniqueIdentifier", "quorvane-fork"},
       126,
       {"\"quorvane-fork\" is a reserved name"},
       "The use of quorvane-fork is disallowed. Please use a different -uniqueIdentifier."},
      {"the app identifier without app mode",
       {"--identifier", "m1", "--local-identifier", "nativeapp:m1", "K"},
       126,
       {"\"nativeapp:m1\" is a reserved name"}},
      {"identifier with a slash",
       {"--local-identifier", "a/b", "K"},
       127,
       {"Local identifier can only be an alphanumeric string without special characters like %, ?, /, or whitespace",
        "Please rename your identifier and try again", "DATA_INCORRECT:3003 https://"},
       "The use of special characters like ?, / and space is disallowed. Please rename the identifier."},
      {"identifier with a blank", {"K", "-localIdentifier", "a b"}, 127, {"DATA_INCORRECT:3003"}},
      {"identifier with a percent", {"--local-identifier", "a%", "K"}, 127, {"DATA_INCORRECT:3003"}},
      {"app identifier with a question mark",
       {"--app", "--identifier", "a?b", "--key", "K"},
       127,
       {"DATA_INCORRECT:3003"}},
      {"no key, dashboard disabled",
       {"--disable-dashboard"},
       2,
       {"Please provide the \"--key\" parameter followed by your Quorvane key", "Find your key here: https://",
        "DATA_INSUFFICIENT:2001 https://"},
       "Atleast one argument is required!"},
      {"only a folder, dashboard disabled",
       {"-f", "/srv", "--disable-dashboard"},
       2,
       {"DATA_INSUFFICIENT:2001"},
       "Atleast two arguments are required!"},
      {"no key in a daemon child", {"-daemonInstance"}, 2, {"DATA_INSUFFICIENT:2001"}},
      {"help",
       {"--help", "--key", "K"},
       0,
       {"QuorvaneLocal v8.9\n\n", "To test an internal server, run:\n", "The following options are available:\n",
        "  -k, --key  ", "View more configuration options at https://"}},
      {"older help", {"K", "-h"}, 0, {"To test an internal server, run:\n", "  --client-protocol  "}},
      {"help and version", {"--help", "--version"}, 0, {"QuorvaneLocal v8.9\n", "To test an internal server, run:\n"}},
      {"version", {"--version"}, 0, {"Quorvane Local version 8.9\n"}},
      {"older version", {"-V", "K"}, 0, {"Quorvane Local version 8.9\n"}},
      {"older version with banner", {"-version"}, 0, {"QuorvaneLocal v8.9\n", "Quorvane Local version 8.9\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorker w(c.args);
    w.run();
    // exitCode is an optional, and an empty one is not equal to 0, so the help and version rows
    // fail if the worker does not end at all.
    EXPECT_EQ(w.exitCode, c.exitCode) << w.all();
    EXPECT_FALSE(w.continued);
    const std::string all = w.all();
    // The search goes on from the end of the last match, so the texts have to appear in the order
    // given and cannot overlap.
    size_t at = 0;
    for (const auto& text : c.printed) {
      size_t found = all.find(text, at);
      ASSERT_NE(found, std::string::npos) << text << "\n" << all;
      at = found + text.size();
    }
    if (c.reportedMessage) {
      ASSERT_EQ(w.failureReports.size(), 1u);
      EXPECT_EQ(w.failureReports[0]["message"], c.reportedMessage);
    }
  }
}

TEST_F(CommandLines, VersionPrintsNoBannerWithTheNewerForms) {
  for (const char* form : {"--version", "-V"}) {
    TestWorker w({form});
    w.run();
    // The whole output is compared, so a banner would fail the test. "-version" is not in this
    // list: it prints the banner, as its row in EndTheProcess shows.
    EXPECT_EQ(w.out, "Quorvane Local version 8.9\n");
  }
}

TEST_F(CommandLines, ForksMayCarryTheReservedStem) {
  ScopedEnv fork("QUORVANE_FORKED_PROCESS_ID", "0");
  TestWorker w({"--local-identifier", "x-quorvane-fork-0", "--key", "K"});
  w.run();
  EXPECT_FALSE(w.exitCode);
  EXPECT_EQ(w.cc().tunnelIdentifier, "x-quorvane-fork-0");
  EXPECT_TRUE(w.identity.skipVersionUpdate);
  // Outside a fork this same command line ends the process with 126, as the first row of
  // EndTheProcess shows. The variable set above lifts that ban.
  TestWorker stem({"--local-identifier", "quorvane-fork-1", "--key", "K"});
  stem.run();
  EXPECT_FALSE(stem.exitCode);
  EXPECT_EQ(stem.out, "");  // a fork prints neither the banner nor the identifier lines
}

TEST_F(CommandLines, ContainerNotices) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> sandboxLog;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {{"K", "--public-interface-services"},
       "Container runtime environment detected",
       {"Container runtime environment detected\n", "Attaching services to public interface\n"}},
      {{"K", "--public-interface-services"}, std::nullopt, {"Attaching services to public interface\n"}},
      {{"K", "--no-container"},
       "Container runtime environment detected",
       {"Override for container behaviour passed, services aren\u2019t attached to public interface\n",
        "You will not be able to use the Local Console, or access Local features on Quorvane Pellam and App Pellam\n"}},
  };
  for (const auto& c : cases) {
    ScopedEnv log("DETECTED_SANDBOX_LOG", c.sandboxLog);
    TestWorker w(c.args);
    w.run();
    size_t at = 0;
    for (const auto& line : c.lines) {
      at = w.out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << w.out;
    }
    // The runtime line must be absent in two situations: no sandbox log was detected, or the
    // override was given although one was.
    if (!c.sandboxLog || c.args.back() == "--no-container") {
      EXPECT_EQ(w.out.find("Container runtime environment detected"), std::string::npos);
    }
  }
}

TEST_F(CommandLines, SettingsFileNextToTheExecutable) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("qv-conf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  // The temporary stream is destroyed at the end of the statement, which closes the file before a
  // worker reads it.
  auto write = [&](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(dir / "qv_local.json", R"({"qv_host": "from-file.test"})");
  write(dir / "sub" / "other.json", R"({"qv_host": "other.test", "ignored": 1})");
  write(dir / "empty.json", R"({"docker_env_path": "/x"})");
  write(dir / "broken.json", "{not json");
  // Valid, but larger than any settings file: not read at all.
  write(dir / "big.json",
        R"({"qv_host": "big.test", "quorvane_server": "big.test", "pad": ")" + std::string(1u << 20, ' ') + "\"}");
  // Settings files are looked up from the folder of this path, so the executable itself need not
  // exist. "/sub/other.json" is joined to that folder as well and is not taken as absolute.
  // big.json goes past the limit because its padding alone is 1 << 20 = 1048576 blanks.
  const std::string exe = (dir / "QuorvaneLocal").string();

  struct Case {
    std::vector<std::string> args;
    std::string host;
    std::optional<std::string> line;
  };
  Settings defaults;
  const std::vector<Case> cases{
      {{"K", "--qv-host", "h.test", "--enterprise"}, "from-file.test", "Setting host from config : from-file.test\n"},
      {{"K", "--conf", "/sub/other.json"}, "other.test", "Setting host from config : other.test\n"},
      {{"K", "--conf", "empty.json"}, defaults.quorvaneServer, std::nullopt},
      {{"K", "--conf", "missing.json"}, defaults.quorvaneServer, std::nullopt},
      {{"K", "--conf", "broken.json"}, defaults.quorvaneServer, "[WARNING] Ignoring the settings file "},
      {{"K", "--conf", "big.json"},
       defaults.quorvaneServer,
       "[WARNING] Ignoring the settings file " + (dir / "big.json").string() + ": it is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    TestWorker w(c.args, exe);
    w.run();
    EXPECT_EQ(w.repeaterConfig.qvHost, c.host);
    // A file that is absent or names no host is passed over without a "Setting host" line, while a
    // broken or oversized one is reported. In these four cases the default host stays.
    if (c.line) {
      EXPECT_NE(w.out.find(*c.line), std::string::npos) << w.out;
    } else {
      EXPECT_EQ(w.out.find("Setting host from config"), std::string::npos) << w.out;
    }
  }
  // The settings every process reads first keep their defaults too.
  EXPECT_EQ(Settings::load(dir.string(), {"--conf", "big.json"}).quorvaneServer, defaults.quorvaneServer);
  EXPECT_EQ(Settings::load(dir.string(), {"--conf", "sub/other.json"}).loadedFrom,
            (dir / "sub" / "other.json").string());
  std::filesystem::remove_all(dir);
}

TEST_F(CommandLines, LaterStepsRunInOrderAndStartUpGoesOn) {
  TestWorker w({"--key", "K", "--debug-utility", "--debug-url", "x.test", "--local-proxy-host", "lh"});
  // A reference taken before the run, which sees the calls as they are recorded. The exact
  // comparison below also rules out a routing step, since no upstream proxy was given.
  const auto& order = w.steps.calls;
  w.run();
  EXPECT_EQ(order, (std::vector<std::string>{"checks", "ca", "diagnostics"}));
  EXPECT_TRUE(w.continued);
  // Without a proxy to install, the local proxy becomes the proxy.
  ASSERT_TRUE(w.cc().proxy);
  EXPECT_EQ(w.cc().proxy->type, Type::LocalProxy);

  // With the worker's own checks, whose post-processing prints the proxy
  // discovery's notices.
  TestWorker proxied({"--key", "K", "--proxy-host", "h", "--proxy-port", "1"});
  // Must be set before run(): it swaps the recorder's own checks for the worker's validation. The
  // order of the calls is not pinned here, just that routing and notices both took place.
  proxied.steps.checks = &proxied.validation;
  proxied.run();
  const auto& calls = proxied.steps.calls;
  const bool routed = std::find(calls.begin(), calls.end(), "routing") != calls.end();
  const bool notices = std::find(calls.begin(), calls.end(), "notices") != calls.end();
  EXPECT_TRUE(routed);
  EXPECT_TRUE(notices);
  EXPECT_TRUE(proxied.continued);
}

}  // namespace
}  // namespace qv
