// The settings form of GET "/configure": items per subset in rank order,
// visibility, the settings the account enforces, secrets never in clear.

#include <gtest/gtest.h>

#include "ConfigureFixture.hpp"
#include "dashboard/SettingsForm.hpp"

namespace qv {
namespace {

using formJ = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Keeps the names in the order the answer lists them, so comparing the result with an expected
// list checks both which items are there and how they are ranked.
Names namesOf(const formJ& answer) {
  Names names;
  for (const auto& item : answer["response"]) names.push_back(item["name"]);
  return names;
}

// The reference returned points into `answer`, so it can be used only while that answer lives. An
// unknown name gives a null value instead; reading a member of it with `[]` throws, which fails
// the test rather than comparing against something made up.
const formJ& itemOf(const formJ& answer, const std::string& name) {
  for (const auto& item : answer["response"])
    if (item["name"] == name) return item;
  // Static, because the function returns a reference and a local value would be gone by the time
  // the caller reads it.
  static const formJ none;
  return none;
}

// An empty subset is accepted and lists the same items as "dashboard", apart from "httpsPorts",
// which is expected only in the row that adds a second HTTPS port. That port changes nothing for
// "proxy": both of its rows expect the same seven names.
TEST(SettingsForm, SubsetsOrderedByRank) {
  const struct {
    std::string subset;
    bool secondHttpsPort;
    Names names;
  } cases[] = {
      {"proxy", false, {"key", "proxyHost", "proxyPort", "proxyUser", "proxyPass", "forceProxy", "proxyType"}},
      {"proxy", true, {"key", "proxyHost", "proxyPort", "proxyUser", "proxyPass", "forceProxy", "proxyType"}},
      {"",
       false,
       {"key", "forceLocal", "proxyHost", "proxyPort", "proxyUser", "proxyPass", "forceProxy", "verbose", "logFile",
        "only", "pacFile", "proxyType", "includeHosts", "excludeHosts", "localFolderPath"}},
      {"dashboard",
       true,
       {"key", "forceLocal", "proxyHost", "proxyPort", "proxyUser", "proxyPass", "forceProxy", "verbose", "logFile",
        "only", "pacFile", "proxyType", "httpsPorts", "includeHosts", "excludeHosts", "localFolderPath"}},
  };
  for (const auto& c : cases) {
    test::ConfigureFixture f;
    // Added to the ports the fixture already holds, and before the request, since the form is
    // built from the switches as they stand when it is asked for.
    if (c.secondHttpsPort) f.switches.SSL_ALLOWED_PORTS.push_back("8443");
    auto answer = f.request("GET", nullptr, {{"subset", c.subset}});
    ASSERT_TRUE(answer && !answer->error) << c.subset;
    EXPECT_EQ(namesOf(answer->body), c.names) << c.subset;
    for (const auto& item : answer->body["response"]) {
      // Before the user asks for more, the dashboard shows the key, force
      // local and the proxy fields; the proxy dialog shows all of its own.
      const bool shown =
          c.subset == "proxy" || item["name"] == "key" || item["name"] == "forceLocal" || item["groupName"] != "";
      // For "proxyHost" in the dashboard form the group is "proxyDetails", so it is expected
      // visible; an item with an empty group, other than the key and force local, is expected to
      // be present but hidden.
      EXPECT_EQ(item["isVisible"], shown) << item["name"];
    }
  }
}

TEST(SettingsForm, ItemMembersInOrder) {
  test::ConfigureFixture f;
  f.switches.SSL_ALLOWED_PORTS = {"443", "8443"};
  auto answer = f.request("GET");
  ASSERT_TRUE(answer);
  // Compared as text because an ordered JSON object prints its members in the order they were
  // added; comparing objects member by member would not pin the printed form the page receives.
  EXPECT_EQ(itemOf(answer->body, "proxyHost").dump(),
            R"({"isToggle":false,"argument":"Proxy Details","value":"","name":"proxyHost","isVisible":true,)"
            R"("groupName":"proxyDetails","placeHolderText":"eg: 192.168.4.3",)"
            R"("tooltipText":"Hostname and port number for your proxy server","disabled":false})");
  EXPECT_EQ(itemOf(answer->body, "httpsPorts")["value"], "443,8443");
  EXPECT_EQ(itemOf(answer->body, "logFile")["tooltipText"], "Desired path to log the Binary\u2019s output into");
  // With no folder set, the note is there with a null value, whereas the key's placeholder below
  // is left out altogether. The page can tell the two apart, so they are checked differently.
  EXPECT_EQ(itemOf(answer->body, "localFolderPath")["extraNote"], nullptr);
  EXPECT_FALSE(itemOf(answer->body, "key").contains("placeHolderText"));
}

// The account names its settings in snake case and the form in camel case. Hosts "x.com" and
// "y.com" from the account replace the user's own "mine.com", while the excluded hosts, which the
// account says nothing about, keep the user's values.
TEST(SettingsForm, EnforcedSettingsAreLockedWithTheAccountsValue) {
  test::ConfigureFixture f;
  f.switches.forwardAllHosts = false;
  f.cmd.commandConfigs.includeHosts = {"mine.com"};
  f.cmd.commandConfigs.excludeHosts = {"a.com", "b.com"};
  f.sessionFacts.globalSettingsApplied = formJ::parse(R"({"force_local": true, "include_hosts": ["x.com", "y.com"]})");
  auto answer = f.request("GET");
  ASSERT_TRUE(answer);
  const struct {
    const char* name;
    formJ value;
    // JSON rather than a bool, since a locked item carries the string "disabled" and an open one
    // the boolean false.
    formJ disabled;
  } cases[] = {
      {"forceLocal", true, "disabled"},
      {"includeHosts", "x.com,y.com", "disabled"},
      {"excludeHosts", "a.com,b.com", false},
      {"forceProxy", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(itemOf(answer->body, c.name)["value"], c.value) << c.name;
    EXPECT_EQ(itemOf(answer->body, c.name)["disabled"], c.disabled) << c.name;
  }
}

// Each capital becomes an underscore and its small letter, so "localFolderPath" gains two
// underscores and "key" passes unchanged. The enforced settings of the account use names of this
// form.
TEST(SettingsForm, SnakeCaseNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"forceLocal", "force_local"},     {"proxyHost", "proxy_host"},
      {"includeHosts", "include_hosts"}, {"key", "key"},
      {"httpsPorts", "https_ports"},     {"localFolderPath", "local_folder_path"},
  };
  for (const auto& [name, snake] : cases) EXPECT_EQ(dashboard::snakeCase(name), snake);
}

TEST(SettingsForm, SecretsAreMaskedAndTheRestOfTheAnswerIsFilled) {
  test::ConfigureFixture f;
  f.keys.setAccessKey(AccessKey("Tq4NwV3eZy4XhE9wEj7H", "li"));
  f.repeaterConfig.qvHost = "svc.example";
  f.cmd.commandConfigs.tunnelIdentifier = "li";
  f.cmd.commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "10.0.0.1", "3128", "user", "pw-secret"};
  f.sessionFacts.fullName = "Ada";
  f.sessionFacts.userId = 7;
  f.switches.localServerFlag = 1;
  f.switches.localFolderPath = "/srv/site";
  f.repeaterConfig.localFolderServer = "ada.example";
  auto answer = f.request("GET");
  ASSERT_TRUE(answer);
  const std::string text = answer->body.dump();
  // The search covers the whole serialized answer, not just the item that holds the secret, so a
  // leak through another member would fail here as well.
  EXPECT_EQ(text.find("Tq4NwV3eZy4XhE9wEj7H"), std::string::npos);
  EXPECT_EQ(text.find("pw-secret"), std::string::npos);
  // The key's own first and last characters, one bullet per character of the password.
  EXPECT_EQ(itemOf(answer->body, "key")["value"], "T\u2022\u2022\u2022\u2022\u2022\u2022p3F");
  // "pw-secret" has nine characters, hence nine bullets. The key above is different: its 20
  // characters become ten, with a fixed-looking middle of six bullets.
  EXPECT_EQ(itemOf(answer->body, "proxyPass")["value"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(itemOf(answer->body, "proxyUser")["value"], "user");
  EXPECT_EQ(itemOf(answer->body, "proxyPort")["value"], "3128");
  // The link is built from the folder server's name, not from the path on disk, and this is the
  // same member that is null when no folder is served.
  EXPECT_EQ(itemOf(answer->body, "localFolderPath")["extraNote"],
            "Folder test by visiting <a href=\"http://ada.example\" target=\"_blank\">ada.example</a>");
  EXPECT_EQ(answer->body["user"].dump(), R"({"fullName":"Ada","userId":7,"localIdentifier":"li","groupId":0})");
  EXPECT_EQ(answer->body["tunnelInfo"].dump(), R"({"source":"binary","version":"8.9","platform":"linux"})");
  EXPECT_EQ(answer->body["host"], "svc.example");
}

// A wrong subset still yields an answer, with status 400 and an error text that repeats the name
// asked for.
TEST(SettingsForm, UnknownSubsetNamesTheAllowedOnes) {
  test::ConfigureFixture f;
  auto answer = f.request("GET", nullptr, {{"subset", "other"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_EQ(answer->error, "Incorrect Subset of config inputs requested [other]. Allowed values (proxy, dashboard).");
}

}  // namespace
}  // namespace qv
