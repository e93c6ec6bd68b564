// POST "/configure": each check's error answer, a refused request leaving
// every setting as it was, the secrets a form leaves untouched, the
// reconnect and its failure texts, and a second request while the first is
// connecting.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ConfigureFixture.hpp"
#include "config/ArgParser.hpp"
#include "dashboard/ConfigureChecks.hpp"
#include "logging/SecretText.hpp"

namespace qv {
namespace {

using reqJson = nlohmann::json;
using reqOrdered = nlohmann::ordered_json;
using ReqArgs = std::vector<std::string>;

// A running client's settings, as the records hold them.
void runWithSettings(test::ConfigureFixture& f) {
  f.cmd.commandConfigs.tunnelIdentifier = "li";
  f.keys.setAccessKey(AccessKey("realkey1", "li").withAccepted(true));
  f.cmd.commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "10.0.0.9", "3128", "u", "realpass"};
  f.cmd.commandConfigs.cmdLineProxy = "--proxy-host";
  f.switches.setUpProxy = true;
  f.switches.forceProxy = true;
  f.cmd.commandConfigs.includeHosts = {"a.example"};
  f.cmd.commandConfigs.logFilePath = "/var/log/qv.log";
  f.cmd.isLoggingToFile = true;
  f.switches.SSL_ALLOWED_PORTS = {"443", "8443"};
  // The arguments repeat the key, the proxy and the included host of the records above, so a
  // request that rebuilt them too early would alter this list.
  f.cmd.cmdLineArray = {"/opt/qv/QuorvaneLocal", "--key", "realkey1",      "--proxy-host",    "10.0.0.9",
                        "--proxy-port",          "3128",  "--force-proxy", "--include-hosts", "a.example"};
}

// What a refused request must leave as it was.
std::string settingsOf(const test::ConfigureFixture& f) {
  const auto& cc = f.cmd.commandConfigs;
  // The settings are compared as one text. This JSON type sorts its members by name, so equal
  // settings give equal texts whatever the order of the lines here.
  reqJson j;
  j["key"] = f.keys.accessKey().key().value_or("");
  j["credential"] = f.keys.accessKey().credential();
  j["readyState"] = f.keys.accessKey().accepted();
  j["proxy"] = cc.proxy ? cc.proxy->host + ":" + valueText(cc.proxy->port) + " " + cc.proxy->username.value_or("") +
                              " " + cc.proxy->password.value_or("")
                        : "";
  j["cmdLineProxy"] = cc.cmdLineProxy.value_or("");
  j["setUpProxy"] = f.switches.setUpProxy;
  j["forceProxy"] = f.switches.forceProxy;
  j["forceLocal"] = f.switches.forwardAllHosts.value_or(false);
  j["includeHosts"] = cc.includeHosts;
  j["logFilePath"] = cc.logFilePath.value_or("");
  j["loggingToFile"] = f.cmd.isLoggingToFile;
  j["httpsPorts"] = f.switches.SSL_ALLOWED_PORTS;
  j["localHosts"] = f.repeaterConfig.localHosts.size();
  j["args"] = f.cmd.cmdLineArray;
  j["hostOnly"] = f.switches.hostOnly;
  j["pacFile"] = cc.pacFile.value_or("");
  return j.dump();
}

// Each check answers with its text, and a refused request changes nothing:
// not the settings, not the routing, the output, the files or the folder
// server, and the running session goes on.
TEST(ConfigureRequest, ARefusedRequestChangesNothing) {
  // The directory itself serves as a pac file that exists but cannot be parsed, and as a place
  // where a new log file could be opened.
  test::TempDir dir{"qv-configure"};
  // Nearly every body breaks one rule, so its text shows which check answered. Port "99999" is a
  // number but above 65535, while "8o" is no number at all. In "localhost,80" the third part is
  // missing, and in "localhost,80,3" it is there but out of range.
  const struct {
    reqJson body;
    std::string error;
  } cases[] = {
      {{{"key", "k1"}, {"proxyHost", "p"}}, "Proxy Port is missing."},
      {{{"proxyPort", "80"}}, "Proxy Host is missing."},
      {{{"proxyHost", "p"}, {"proxyPort", "99999"}}, "Invalid value for --proxy-port param"},
      {{{"proxyHost", "p"}, {"proxyPort", "8o"}}, "Invalid value for --proxy-port param"},
      {{{"pacFile", "/no/such.pac"}}, "/no/such.pac does not exist"},
      {{{"pacFile", dir.path}}, "Unable to parse pac-file."},
      {{{"pacFileData", "data:application/x-ns-proxy-autoconfig;base64,@@@"}}, "pac-file-base64-decode-fail"},
      {{{"only", "localhost,80"}}, "Invalid value for host_port param"},
      {{{"only", "localhost,80,3"}}, "Invalid value for host_port param"},
      {{{"logFile", "/no/such/dir/x.log"}},
       "The path specified for --log-file doesn't exist. Please specify a valid path."},
      {{{"localFolderPath", "/no/such/folder"}}, "Folder at given path doesn't exist"},
      {{{"cliArgs", "--proxy-host p --proxy-port 1 --proxy-user u"}}, "Please enter password for proxy."},
      // Every other member right, the last one wrong: nothing of it is taken.
      {{{"key", "newkey2"},
        {"forceLocal", true},
        {"verbose", true},
        {"proxyHost", "10.0.0.1"},
        {"proxyPort", "8080"},
        {"proxyUser", "v"},
        {"proxyPass", "newpass"},
        {"pacFileData", "data:application/x-ns-proxy-autoconfig;base64,ZnVuY3Rpb24gRmluZFByb3h5Rm9yVVJMKCl7fQ=="},
        {"includeHosts", "b.example"},
        {"logFile", dir.path + "/new.log"},
        {"httpsPorts", "9443"},
        {"localFolderPath", "/no/such/folder"}},
       "Folder at given path doesn't exist"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, as a setting taken by mistake in one case would otherwise be
    // part of the next one's starting point.
    test::ConfigureFixture f;
    runWithSettings(f);
    const std::string before = settingsOf(f);
    auto answer = f.post(c.body);
    ASSERT_TRUE(answer) << c.body.dump();
    EXPECT_EQ(answer->status, 400u) << c.body.dump();
    EXPECT_EQ(answer->error, c.error) << c.body.dump();
    EXPECT_EQ(settingsOf(f), before) << c.body.dump();
    // No held reconnect means that the running session was not touched. The checks from here on
    // look at effects outside the settings text, which the comparison above cannot see.
    EXPECT_TRUE(f.reconnects.empty());
    EXPECT_FALSE(f.reconfigurationCalls.routingReset);
    EXPECT_TRUE(f.proxySetUps.empty());
    EXPECT_TRUE(f.logFiles.empty());
    EXPECT_EQ(f.consoleRestores, 0);
    EXPECT_EQ(f.folderCloses, 0);
    // The last case carries a pac file in its data URL, so this shows that the file is not written
    // while another check can still refuse the request.
    EXPECT_FALSE(std::filesystem::exists(f.home.path + "/.quorvane/pacfile.pac"));
  }
  // A log file that cannot be opened is found last; no setting changes.
  test::ConfigureFixture g;
  runWithSettings(g);
  const std::string before = settingsOf(g);
  // The directory exists, so the check of the path passes and the request fails when the file is
  // opened. The fixture notes that attempt, which is why `logFiles` is not expected to be empty
  // here.
  g.logFileError = std::make_error_code(std::errc::permission_denied);
  auto answer = g.post({{"proxyHost", "10.0.0.1"}, {"proxyPort", "8080"}, {"logFile", dir.path + "/ro.log"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_EQ(settingsOf(g), before);
  // The proxy in this request is valid, so its absence here shows that the log file is opened
  // before the proxy is set up. The other way round, a refused request would leave a changed route
  // behind.
  EXPECT_TRUE(g.proxySetUps.empty());
}

TEST(ConfigureRequest, AnExceptionChangesNothingEither) {
  test::ConfigureFixture f;
  runWithSettings(f);
  const std::string before = settingsOf(f);
  // httpsPorts has to be a text, and the number makes the request throw through the fixture into
  // the test. forceLocal beside it is valid and must still not be taken.
  EXPECT_ANY_THROW(f.post({{"forceLocal", true}, {"httpsPorts", 8443}}));
  EXPECT_EQ(settingsOf(f), before);
}

// The key changes once, when the request's settings are taken: a refused
// request never changes it, not even on its way.
TEST(ConfigureRequest, OnlyATakenRequestChangesTheKeyAndOnlyOnce) {
  // The three bodies are refused at different points: a proxy without its port as form members,
  // the same within cliArgs, and a folder that does not exist. In each one a new key stands beside
  // the mistake.
  for (const reqJson& body :
       {reqJson{{"key", "newkey2"}, {"proxyHost", "p"}}, reqJson{{"cliArgs", "--key newkey3 --proxy-host p"}},
        reqJson{{"key", "newkey2"}, {"localFolderPath", "/no/such/folder"}}}) {
    test::ConfigureFixture f;
    runWithSettings(f);
    auto answer = f.post(body);
    ASSERT_TRUE(answer) << body.dump();
    EXPECT_EQ(answer->status, 400u) << body.dump();
    // The count tells more than the key would: a key that was changed and then put back would look
    // right at the end but count two.
    EXPECT_EQ(f.keyDoor.changes, 0) << body.dump();
  }
  // When cliArgs and the form both name a key, the form's wins: newkey2 over newkey3. The last
  // body names no key and keeps realkey1.
  const struct {
    reqJson body;
    std::string key;
  } taken[] = {
      {{{"key", "newkey2"}}, "newkey2"},
      {{{"cliArgs", "--key newkey3"}, {"key", "newkey2"}}, "newkey2"},
      {{{"forceProxy", true}}, "realkey1"},
  };
  for (const auto& c : taken) {
    test::ConfigureFixture f;
    runWithSettings(f);
    // No answer is the sign of a taken request here, since the answer waits for the reconnect that
    // the fixture holds.
    EXPECT_FALSE(f.post(c.body)) << c.body.dump();
    // Also one for the body without a key: the current key goes through the door once more, with
    // the same value.
    EXPECT_EQ(f.keyDoor.changes, 1) << c.body.dump();
    EXPECT_EQ(f.keys.accessKey().key(), c.key) << c.body.dump();
    EXPECT_TRUE(f.keys.accessKey().accepted()) << c.body.dump();
  }
}

TEST(ConfigureRequest, CommandLineProblemsAnswerTheFirstAndReportAllMasked) {
  test::ConfigureFixture f;
  // Two mistakes in one text: the key "ab-cd" has a hyphen, and the proxy host comes without a
  // port. The answer carries the first, the event below lists both.
  auto answer = f.post({{"cliArgs", "--key ab-cd --proxy-pass pw1 --proxy-host p"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, f.env.errors.AUTH_TOKEN_ALPHA_NUMERIC);
  // Only the two secret values are replaced; the flags and the proxy host stay readable.
  const std::string masked = std::string("--key ") + SECRET_MASK + " --proxy-pass " + SECRET_MASK + " --proxy-host p";
  ASSERT_TRUE(f.events.find("CLI_ARGS_INIT"));
  EXPECT_EQ((*f.events.find("CLI_ARGS_INIT"))["args"], masked);
  ASSERT_TRUE(f.events.find("CLI_ARGS_ERROR"));
  // Comparing the dumped texts also checks the order of the members, which this JSON type keeps as
  // they were inserted. It shows too that the second error has no status member.
  EXPECT_EQ(f.events.find("CLI_ARGS_ERROR")->dump(),
            reqOrdered({{"args", masked},
                        {"errors", reqOrdered::array({{{"code", 3001}, {"status", 400}}, {{"code", 3010}}})}})
                .dump());
}

TEST(ConfigureRequest, SuccessRebuildsTheForksArgumentsAndAnswersTheState) {
  test::ConfigureFixture f;
  // The old arguments hold a key and --force-local. The rebuilt list has neither, so the arguments
  // come from the request's settings and are not added to the old ones.
  f.cmd.cmdLineArray = {"/opt/qv/QuorvaneLocal", "--key", "old1", "--force-local"};
  auto answer = f.post({{"cliArgs", "--proxy-host a --proxy-port 1"},
                        {"key", "newkey1"},
                        {"proxyHost", "b"},
                        {"proxyPort", "2"},
                        {"includeHosts", "x.com,y.com"},
                        {"httpsPorts", "8443,8444"},
                        {"authenticationSource", "update"}});
  // Nothing is answered yet: the request was taken and waits for the session.
  EXPECT_FALSE(answer);
  ASSERT_EQ(f.reconnects.size(), 1u);
  // The form's proxy is ignored when the text names one.
  EXPECT_EQ(f.cmd.commandConfigs.proxy->host, "a");
  // The flags follow a fixed order, with the hosts after the ports although the request names them
  // first. "x.com,y.com" becomes two arguments, while the ports stay one.
  EXPECT_EQ(f.cmd.cmdLineArray,
            (ReqArgs{"/opt/qv/QuorvaneLocal", "--key", "newkey1", "--proxy-host", "a", "--proxy-port", "1",
                     "--https-ports", "8443,8444", "--include-hosts", "x.com", "y.com"}));
  // 443 stays at the head although the request did not name it; the arguments above list just the
  // ports that were asked for.
  EXPECT_EQ(f.switches.SSL_ALLOWED_PORTS, (ReqArgs{"443", "8443", "8444"}));
  EXPECT_EQ(f.analytics.AUTHENTICATION_SOURCE, "update");
  // The fixture left the status as reconnecting, so it is moved on before the held success
  // callback runs, and the answer then reports true.
  f.status.allocationApplied();
  f.reconnects[0].first();
  // The answer came after post had returned, so it is read from the list and not from post's
  // result.
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0].body.dump(), R"({"status":true})");
  ASSERT_TRUE(f.events.find("SUCCESS_DASHBOARD_CONNECT"));
  EXPECT_EQ(f.events.find("SUCCESS_DASHBOARD_CONNECT")->dump(), R"({"authenticationSource":"update"})");
}

TEST(ConfigureRequest, MaskedSecretsKeepTheCurrentOnes) {
  test::ConfigureFixture f;
  f.cmd.commandConfigs.tunnelIdentifier = "li";
  f.keys.setAccessKey(AccessKey("realkey1", "li").withAccepted(true));
  f.cmd.commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "p", "80", "u", "realpass"};
  // What the web UI sends back for a key it was shown masked.
  f.post({{"key", "i!$?l"}, {"proxyHost", "p"}, {"proxyPort", "80"}, {"proxyUser", "u"}, {"proxyPass", SECRET_MASK}});
  // The request was taken, so the masked texts did not fail the checks that a typed key goes
  // through.
  ASSERT_EQ(f.reconnects.size(), 1u);
  EXPECT_EQ(f.keys.accessKey().key(), "realkey1");
  // The credential is the key and the local identifier joined by a hyphen, so it shows that the
  // identifier was kept along with the key.
  EXPECT_EQ(f.keys.accessKey().credential(), "realkey1-li");
  EXPECT_TRUE(f.keys.accessKey().accepted());
  // Taking the mask as a password would overwrite the real one, and the proxy would then refuse
  // the client.
  EXPECT_EQ(f.cmd.commandConfigs.proxy->password, "realpass");
  // A key typed in the form replaces it.
  test::ConfigureFixture g;
  g.keys.setAccessKey(AccessKey("realkey1"));
  g.post({{"key", " typed2 "}});
  // The spaces around the typed key are cut off.
  EXPECT_EQ(g.keys.accessKey().key(), "typed2");
}

// A form that leaves a secret untouched sends none, or what it showed: the
// client's own stays. A password stays only for the same proxy and user.
TEST(ConfigureRequest, UntouchedSecretsStay) {
  // The stored password belongs to user u at p:80. With host q or user v the form names a user but
  // no password that fits, so the request is refused and the stored one is not sent to another
  // proxy. An empty `error` marks a request that is taken.
  const struct {
    const char* what;
    reqJson body;
    std::optional<std::string> password;
    std::string error;
  } cases[] = {
      {"no key, no password", {{"proxyHost", "p"}, {"proxyPort", "80"}, {"proxyUser", "u"}}, "realpass", ""},
      {"the shown forms",
       {{"key", "r\u2022\u2022\u2022\u2022\u2022\u2022ey1"},
        {"proxyHost", "p"},
        {"proxyPort", "80"},
        {"proxyUser", "u"},
        {"proxyPass", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"}},
       "realpass",
       ""},
      {"another proxy host",
       {{"proxyHost", "q"}, {"proxyPort", "80"}, {"proxyUser", "u"}},
       std::nullopt,
       "No Proxy password supplied"},
      {"another user",
       {{"proxyHost", "p"}, {"proxyPort", "80"}, {"proxyUser", "v"}},
       std::nullopt,
       "No Proxy password supplied"},
      {"a typed password",
       {{"proxyHost", "p"}, {"proxyPort", "80"}, {"proxyUser", "u"}, {"proxyPass", "new"}},
       "new",
       ""},
  };
  for (const auto& c : cases) {
    test::ConfigureFixture f;
    f.cmd.commandConfigs.tunnelIdentifier = "li";
    f.keys.setAccessKey(AccessKey("realkey1", "li").withAccepted(true));
    f.cmd.commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "p", "80", "u", "realpass"};
    // The bodies are laid over the same stored key and proxy, so the outcome depends on the body
    // alone.
    auto answer = f.post(c.body);
    if (!c.error.empty()) {
      ASSERT_TRUE(answer) << c.what;
      EXPECT_EQ(answer->error, c.error) << c.what;
      // A refused request starts no reconnect, so the checks below do not apply to it.
      continue;
    }
    EXPECT_FALSE(answer) << c.what;
    ASSERT_EQ(f.reconnects.size(), 1u) << c.what;
    // None of the taken bodies types a new key: it is missing or sent as it was shown, dots
    // included.
    EXPECT_EQ(f.keys.accessKey().key(), "realkey1") << c.what;
    EXPECT_EQ(f.keys.accessKey().credential(), "realkey1-li") << c.what;
    EXPECT_EQ(f.cmd.commandConfigs.proxy->password, c.password) << c.what;
  }
}

TEST(ConfigureRequest, WhileConnectingASecondRequestIsNotAnswered) {
  test::ConfigureFixture f;
  // This earlier source must not appear in the conflict event. The first request names no source,
  // so the event reports its pending source as empty and not as "update".
  f.analytics.AUTHENTICATION_SOURCE = "update";
  f.post({{"key", "k1"}});
  ASSERT_EQ(f.reconnects.size(), 1u);
  // Sets the key to a known value while the first request is still waiting, so a write by the
  // second one would show as k2.
  f.keys.setAccessKey(AccessKey("k1"));
  // No answer and no error: the second request is reported through the event alone. The first
  // one's reconnect is still held at this point.
  EXPECT_FALSE(f.post({{"key", "k2"}, {"authenticationSource", "browser-persistence"}}));
  EXPECT_EQ(f.reconnects.size(), 1u);
  EXPECT_EQ(f.keys.accessKey().key(), "k1");
  ASSERT_TRUE(f.events.find("CONFIGURE_REQUEST_CONFLICT"));
  EXPECT_EQ(f.events.find("CONFIGURE_REQUEST_CONFLICT")->dump(),
            R"({"pendingSource":"","newSource":"browser-persistence"})");
}

TEST(ConfigureRequest, ReconnectWaitsForTheNewProxyRoute) {
  test::ConfigureFixture f;
  // Holds the proxy set-up, so the time between asking for the route and having it can be looked
  // at.
  f.proxySetUpAnswers = false;
  f.post({{"key", "k1"}, {"proxyHost", "p"}, {"proxyPort", "3128"}});
  ASSERT_EQ(f.proxySetUps.size(), 1u);
  // Connecting now would still use the old route, so the reconnect has to wait for the callback.
  EXPECT_TRUE(f.reconnects.empty());
  // Reports the route as set up; the reconnect is asked for within this call.
  f.proxySetUps[0].second(ProxySetupResult{});
  EXPECT_EQ(f.reconnects.size(), 1u);
  EXPECT_TRUE(f.switches.setUpProxy);
  EXPECT_EQ(f.cmd.commandConfigs.cmdLineProxy, "--proxy-host");
}

// With proxyType on, the proxy is stored as a local one and no route is set up for the client's
// own connection. Host and port are the same as in the test before, so the toggle alone makes the
// difference.
TEST(ConfigureRequest, MitmProxyServesLocalServersWithoutAnOutgoingRoute) {
  test::ConfigureFixture f;
  f.post({{"key", "k1"}, {"proxyHost", "p"}, {"proxyPort", "3128"}, {"proxyType", true}});
  EXPECT_TRUE(f.proxySetUps.empty());
  EXPECT_EQ(f.cmd.commandConfigs.proxy->type, ProxyRecord::Type::LocalProxy);
  EXPECT_FALSE(f.switches.setUpProxy);
  // The arguments have to use the --local-proxy flags; with --proxy-host, a process started from
  // them would take the proxy for its outgoing route.
  EXPECT_EQ(f.cmd.cmdLineArray,
            (ReqArgs{"/opt/qv/QuorvaneLocal", "--key", "k1", "--local-proxy-host", "p", "--local-proxy-port", "3128"}));
}

TEST(ConfigureRequest, LogFileFolderAndOnly) {
  test::TempDir dir{"qv-configure-log"};
  test::ConfigureFixture f;
  // Folder testing starts as on, so the request, which names no folder, has something to switch
  // off.
  f.switches.localServerFlag = 1;
  f.post({{"key", "k1"}, {"logFile", dir.path + "/out.log"}, {"only", "localhost,80,0,other,8443,1"}});
  EXPECT_EQ(f.logFiles, ReqArgs{dir.path + "/out.log"});
  EXPECT_EQ(f.cmd.commandConfigs.logFilePath, dir.path + "/out.log");
  // Six parts make two groups of three: localhost,80,0 and other,8443,1.
  EXPECT_EQ(f.cmd.commandConfigs.servers->size(), 2u);
  EXPECT_EQ(f.folderCloses, 1);  // folder testing was on before
  EXPECT_EQ(f.switches.localServerFlag, 0);

  test::ConfigureFixture g;
  // The same kind of error as in the refused requests above, here for its text: a denied
  // permission is told apart from a path that does not exist.
  g.logFileError = std::make_error_code(std::errc::permission_denied);
  auto answer = g.post({{"logFile", dir.path + "/ro.log"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error,
            "The path specified for --log-file doesn't have write permission. Please specify a path "
            "with write permission.");

  test::ConfigureFixture h;
  // forceLocal and `only` contradict each other. The request is still taken: forceLocal wins,
  // hostOnly stays off and a printed message tells the user. The folder is served beside it.
  h.post({{"key", "k1"}, {"localFolderPath", dir.path}, {"only", "localhost,80,0"}, {"forceLocal", true}});
  EXPECT_EQ(h.foldersServed, ReqArgs{dir.path});
  EXPECT_EQ(h.switches.localServerFlag, 1);
  EXPECT_FALSE(h.switches.hostOnly);
  EXPECT_NE(h.out.find("Please disable Force Local to enable only parameter"), std::string::npos);
  EXPECT_EQ(h.consoleRestores, 1);  // no log file: output back on the console
}

TEST(ConfigureRequest, MalformedMembersTakeTheExceptionPath) {
  // Both bodies throw instead of being answered with a text, but for different reasons, which the
  // second half of this test tells apart.
  for (const reqJson& body : {reqJson{{"httpsPorts", 8443}}, reqJson{{"pacFileData", "no-semicolon"}}}) {
    test::ConfigureFixture f;
    EXPECT_ANY_THROW(f.post(body)) << body.dump();
  }
  // A data URL that cannot be split is the server's 500; a member of the
  // wrong type the caller's error (the server answers it 400).
  test::ConfigureFixture f;
  // BadBodyMember is caught first, as the wider handler below would otherwise hide it. That the
  // request throws at all is checked by the loop above.
  try {
    f.post({{"pacFileData", "no-semicolon"}});
  } catch (const dashboard::BadBodyMember&) {
    ADD_FAILURE() << "a data URL without \";\" is no wrong type";
  } catch (const std::exception&) {
  }
}

// A member that is a list or a record where a text belongs (or httpsPorts
// that is no text) names itself in the caller's error, and the request
// changes nothing: no setting, no reconnect, nothing outside the records.
TEST(ConfigureRequest, AMemberOfTheWrongTypeIsTheCallersErrorAndChangesNothing) {
  const std::vector<std::string> texts{"cliArgs",      "key",          "pacFileData", "pacFile", "proxyHost",
                                       "includeHosts", "excludeHosts", "only",        "logFile", "localFolderPath",
                                       "httpsPorts"};
  // Each pair holds the member that the error must name and the body to send. The eleven names
  // with a list and a record each make 22 cases, and the four added below bring them to 26.
  std::vector<std::pair<std::string, reqJson>> cases;
  for (const auto& name : texts) {
    cases.emplace_back(name, reqJson{{name, reqJson::array({"a"})}});
    cases.emplace_back(name, reqJson{{name, reqJson{{"a", 1}}}});
  }
  // A plain number is refused for httpsPorts, though it looks like a port; the value has to be a
  // text such as "8443".
  cases.emplace_back("httpsPorts", reqJson{{"httpsPorts", 8443}});
  // Read only with a proxy host and port.
  for (const char* name : {"proxyUser", "proxyPass"})
    cases.emplace_back(name, reqJson{{"proxyHost", "10.0.0.1"}, {"proxyPort", "8080"}, {name, reqJson::array()}});
  // The other members right: nothing of them is taken either.
  cases.emplace_back("proxyHost", reqJson{{"key", "newkey2"},
                                          {"forceLocal", true},
                                          {"verbose", true},
                                          {"includeHosts", "b.example"},
                                          {"proxyHost", reqJson::array({"a"})},
                                          {"proxyPort", "8080"}});
  for (const auto& [member, body] : cases) {
    // Adds the body to every failure reported in this round, so the checks below need no text of
    // their own.
    SCOPED_TRACE(body.dump());
    test::ConfigureFixture f;
    runWithSettings(f);
    const std::string before = settingsOf(f);
    try {
      f.post(body);
      // Reached when the request did not throw. An exception of another type is not caught here
      // and fails the test through the framework.
      ADD_FAILURE() << "no error";
    } catch (const dashboard::BadBodyMember& e) {
      // The name in the text is the member from the pair. The last body has five right members
      // beside the wrong one, and still proxyHost has to be named.
      EXPECT_EQ(std::string(e.what()), "Invalid value for " + member + ": a text is expected");
    }
    EXPECT_EQ(settingsOf(f), before);
    EXPECT_TRUE(f.reconnects.empty());
    EXPECT_TRUE(f.proxySetUps.empty());
    EXPECT_TRUE(f.logFiles.empty());
    EXPECT_EQ(f.folderCloses, 0);
  }
}

TEST(ConfigureRequest, ReconnectFailureTexts) {
  // The columns are the session's state, the HTTP status, the body of the reply and what they lead
  // to. A message with a status of 401 is shown as it is; a state with a code gets it in front, as
  // in [CONN_FAIL:4004]. Without a message the reply's own text is used, or else the status: 503
  // gives the 4003 text. "connecting" without a status means that no reply came and gives the 4002
  // text about the proxy settings.
  const struct {
    ConnectionStateRecord state;
    std::optional<int> status;
    reqOrdered body;
    std::string text;
    bool event;
  } cases[] = {
      {{false, "Invalid key", std::nullopt, std::nullopt}, 401, nullptr, "Invalid key", false},
      {{false, "Certificate", 4004, std::nullopt}, std::nullopt, nullptr, "[CONN_FAIL:4004] Certificate", false},
      {{false, std::nullopt, std::nullopt, std::nullopt}, 500, {{"quorvane_message", "Nope"}}, "Nope", true},
      {{false, std::nullopt, std::nullopt, std::nullopt},
       503,
       nullptr,
       "[CONN_FAIL:4003] Could not connect to svc.example! Response Code : 503",
       true},
      {{false, "connecting", std::nullopt, std::nullopt},
       std::nullopt,
       nullptr,
       "[CONN_FAIL:4002] Could not connect to svc.example. Please verify your proxy settings.",
       true},
  };
  for (const auto& c : cases) {
    auto text = dashboard::reconnectFailureText(c.state, c.status, c.body, "svc.example");
    EXPECT_EQ(text.text, c.text);
    // The event goes with the last three cases, where the state itself gives no final reason.
    EXPECT_EQ(text.startupFailEvent, c.event) << c.text;
  }
  // The same texts once more through the route, to see that the failure reaches the answer and the
  // event.
  test::ConfigureFixture f;
  f.repeaterConfig.qvHost = "svc.example";
  f.post({{"key", "k1"}});
  ASSERT_EQ(f.reconnects.size(), 1u);
  // The status is replaced after the post, because the reconnect has just set it to reconnecting.
  // Without a message or a code in it, the text has to come from the 502.
  f.status = ConnectionStatus(ConnectionStateRecord{false, std::nullopt, std::nullopt, std::nullopt});
  // `second` is the failure callback. Its last member holds extra data, which the event below
  // carries as its own members.
  f.reconnects[0].second(SessionStartFailure{502, nullptr, {{"source", "proxy/port"}}});
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0].error, "[CONN_FAIL:4003] Could not connect to svc.example! Response Code : 502");
  // One event for one failure, matching the true in the table's case of a bare status.
  ASSERT_EQ(f.serviceEvents.size(), 1u);
  EXPECT_EQ(f.serviceEvents[0]["event_name"], "binary_startup_fail");
  EXPECT_EQ(f.serviceEvents[0]["source"], "proxy/port");
}

TEST(ConfigureRequest, HostOnlyGroupsOfTheForm) {
  // A group is a host, a port from 1 to 65535 and 0 or 1, so ports 0 and 70000 are refused. A star
  // may stand alone or lead as "*."; "a*b" and "*x" are refused. "localhost,80,0,extra" starts a
  // second group without finishing it, and that makes the whole text invalid.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"localhost,80,0", true},
      {"localhost,80,0,b.com,443,1", true},
      {"*.example.com,80,1", true},
      {"*,80,0", true},
      {"localhost,80", false},
      {"localhost,0,0", false},
      {"localhost,70000,0", false},
      {"localhost,x,0", false},
      {"localhost,80,2", false},
      {"local{host},80,0", false},
      {"a*b,80,0", false},
      {"*x,80,0", false},
      {"localhost,80,0,extra", false},
  };
  for (const auto& c : cases) {
    CommandConfigs configs;
    RepeaterConfig repeaterConfig;
    // The function's result is true for an error, hence the negation. Both records are new in each
    // round, so servers taken from an earlier text cannot matter.
    EXPECT_EQ(!setUpOnlyServers(c.text, configs, repeaterConfig), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace qv
