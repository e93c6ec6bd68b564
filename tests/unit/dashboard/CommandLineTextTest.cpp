// The command line the dashboard's own page copies: the web UI's flags,
// order and quoting, with the key and the proxy password themselves, and
// only for that page.

#include <gtest/gtest.h>

#include "ConfigureFixture.hpp"
#include "dashboard/CommandLineText.hpp"

namespace qv {
namespace {

using cmdJson = nlohmann::ordered_json;

// Twenty letters and digits, so neither shell has to quote it and the expected lines can join it
// in bare. The route test also searches whole answers for it, which works because such a text
// would not turn up there by chance.
const std::string KEY = "aB3dE5fG7hJ9kL1mN2pQ";

// The dashboard form's items in the server's order, all empty but `values`.
std::vector<dashboard::FormItem> form(const std::map<std::string, cmdJson>& values) {
  std::vector<dashboard::FormItem> items;
  // This list, not the map, fixes the order of the items: a std::map sorts its names, so walking
  // `values` would put forceLocal before key. In the quoting case below logFile is written before
  // proxyPass, yet the expected line has --proxy-pass first. A name in `values` that is not listed
  // here is dropped without a word, so a new form item has to be added in its place.
  for (const char* name :
       {"key", "forceLocal", "proxyHost", "proxyPort", "proxyUser", "proxyPass", "forceProxy", "verbose", "logFile",
        "only", "pacFile", "proxyType", "httpsPorts", "includeHosts", "excludeHosts", "localFolderPath"}) {
    dashboard::FormItem item;
    item.name = name;
    const std::string n = name;
    // An untouched toggle is false and an untouched text is "", and the builder has to leave out
    // both. The "only the key" case proves it: fifteen of the sixteen items are at these defaults
    // and none of them writes a flag.
    const bool toggle = n == "forceLocal" || n == "forceProxy" || n == "verbose" || n == "proxyType";
    auto it = values.find(n);
    item.value = it != values.end() ? it->second : (toggle ? cmdJson(false) : cmdJson(""));
    items.push_back(std::move(item));
  }
  return items;
}

// The same cases as the web UI's builder, whose shown line masks these.
TEST(CommandLineText, TheWebUisCommandWithTheSecrets) {
  // The values differ in JSON type on purpose: forceProxy comes as true and as "true", proxyPort
  // as "3128" and as 8080, includeHosts as one comma-separated text and excludeHosts as an array.
  // Both host forms end up as separate quoted words, and a verbose of true is written as
  // "--verbose 3". In the MITM case proxyType itself writes no flag; it turns --proxy-host into
  // --local-proxy-host and so on, while --force-proxy keeps its name.
  const struct {
    const char* what;
    std::vector<dashboard::FormItem> items;
    std::string identifier;
    std::string posix;
    std::string windows;
  } cases[] = {
      {"only the key", form({{"key", KEY}}), "", "./QuorvaneLocal --key " + KEY, "QuorvaneLocal.exe --key " + KEY},
      {"the key with a local identifier, written as its own flag", form({{"key", KEY}}), "office-laptop",
       "./QuorvaneLocal --key " + KEY + " --local-identifier office-laptop",
       "QuorvaneLocal.exe --key " + KEY + " --local-identifier office-laptop"},
      {"every kind of item, in the answer order",
       form({{"key", KEY},
             {"forceLocal", true},
             {"proxyHost", "10.0.0.5"},
             {"proxyPort", "3128"},
             {"proxyUser", "dana"},
             {"proxyPass", "hunter2"},
             {"forceProxy", "true"},
             {"verbose", true},
             {"logFile", "/tmp/qv.log"},
             {"only", "localhost,8800,0"},
             {"pacFile", "/etc/p.pac"},
             {"httpsPorts", "8443,4885"},
             {"includeHosts", "localhost,.*.corp.example"},
             {"excludeHosts", cmdJson::array({".*.cdn.example"})},
             {"localFolderPath", "/srv/site"}}),
       "",
       "./QuorvaneLocal --key " + KEY +
           " --force-local --proxy-host 10.0.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass hunter2 "
           "--force-proxy --verbose 3 --log-file /tmp/qv.log --only localhost,8800,0 --pac-file /etc/p.pac "
           "--https-ports 8443,4885 --include-hosts \"localhost\" \".*.corp.example\" --exclude-hosts "
           "\".*.cdn.example\" --folder /srv/site",
       "QuorvaneLocal.exe --key " + KEY +
           " --force-local --proxy-host 10.0.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass hunter2 "
           "--force-proxy --verbose 3 --log-file /tmp/qv.log --only localhost,8800,0 --pac-file /etc/p.pac "
           "--https-ports 8443,4885 --include-hosts \"localhost\" \".*.corp.example\" --exclude-hosts "
           "\".*.cdn.example\" --folder /srv/site"},
      {"a MITM proxy writes the local-proxy flags, values unchanged",
       form({{"key", KEY},
             {"proxyHost", "proxy.example"},
             {"proxyPort", 8080},
             {"proxyUser", "u"},
             {"proxyPass", "p w"},
             {"forceProxy", true},
             {"proxyType", "true"}}),
       "",
       "./QuorvaneLocal --key " + KEY +
           " --local-proxy-host proxy.example --local-proxy-port 8080 --local-proxy-user u --local-proxy-pass 'p w' "
           "--force-proxy",
       "QuorvaneLocal.exe --key " + KEY +
           " --local-proxy-host proxy.example --local-proxy-port 8080 --local-proxy-user u --local-proxy-pass \"p w\" "
           "--force-proxy"},
      {"values a shell would read are quoted, so pasting the line runs nothing else",
       form({{"key", KEY},
             {"logFile", "/tmp/my logs/$(id).log"},
             {"proxyPass", "it's\"\\"},
             {"includeHosts", "a$b.example"}}),
       "",
       "./QuorvaneLocal --key " + KEY +
           " --proxy-pass 'it'\\''s\"\\' --log-file '/tmp/my logs/$(id).log' --include-hosts 'a$b.example'",
       "QuorvaneLocal.exe --key " + KEY +
           " --proxy-pass \"it's\\\"\\\\\" --log-file \"/tmp/my logs/$(id).log\" --include-hosts \"a$b.example\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dashboard::replicaCommandLine(c.items, c.identifier, dashboard::CommandShell::Posix), c.posix) << c.what;
    EXPECT_EQ(dashboard::replicaCommandLine(c.items, c.identifier, dashboard::CommandShell::Windows), c.windows)
        << c.what;
  }
}

TEST(CommandLineText, TheRouteAnswersTheOwnPageOnlyWithTheClientsSecrets) {
  test::ConfigureFixture f;
  // The identifier is set in the settings and in the key, and the answer must show it as its own
  // flag, not joined to the key.
  f.cmd.commandConfigs.tunnelIdentifier = "office";
  f.keys.setAccessKey(AccessKey(KEY, "office"));
  f.cmd.commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "10.0.0.1", "3128", "dana", "pw secret"};
  f.switches.forwardAllHosts = true;
  // Asks the route and hands back its answer. The answer is kept in a local, so the route has to
  // give it before handle returns; if it gave none, value() would throw and fail the test.
  auto ask = [&f](bool ownPage, nlohmann::json body) {
    // The last member says whether the request comes from the dashboard's own page. It is the one
    // thing that differs between the refused and the answered requests, apart from the shell asked
    // for.
    dashboard::RouteRequest r{"POST", "/cli-command", {}, std::move(body), ownPage};
    std::optional<dashboard::RouteAnswer> answer;
    EXPECT_TRUE(f.routes.handle(r, [&answer](dashboard::RouteAnswer a) { answer = std::move(a); }));
    return answer.value();
  };
  const auto refused = ask(false, nlohmann::json::object());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error, "Unauthorized");
  // The whole body is searched, so the key may not slip out in a member that the test does not
  // know of.
  EXPECT_EQ(refused.body.dump().find(KEY), std::string::npos);

  const auto posix = ask(true, {{"shell", "posix"}});
  EXPECT_FALSE(posix.error);
  // The command is built from the client's records, as the request names nothing but the shell.
  // The password "pw secret" holds a space and is therefore quoted; the other values are written
  // bare.
  EXPECT_EQ(posix.body["command"], "./QuorvaneLocal --key " + KEY +
                                       " --local-identifier office --force-local --proxy-host 10.0.0.1 --proxy-port "
                                       "3128 --proxy-user dana --proxy-pass 'pw secret'");
  const auto windows = ask(true, {{"shell", "windows"}});
  // rfind with position 0 matches at the start or not at all, so this compares the beginning of
  // the line. The flags after the key are covered by the table test above.
  EXPECT_EQ(windows.body["command"].get<std::string>().rfind("QuorvaneLocal.exe --key " + KEY, 0), 0u);
  // The form itself still shows neither.
  const auto form = f.request("GET");
  ASSERT_TRUE(form);
  // The route hands out the secrets while the form of the same client must not, so both the key
  // and the password are searched for in the form's whole answer.
  EXPECT_EQ(form->body.dump().find(KEY), std::string::npos);
  EXPECT_EQ(form->body.dump().find("pw secret"), std::string::npos);
}

}  // namespace
}  // namespace qv
