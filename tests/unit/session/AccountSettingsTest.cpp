// Settings the account enforces: stored, applied and shown.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "session/AccountSettings.hpp"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// The tests pass small JSON objects to logUpdatedGSConfig and check its three effects: the text it
// returns, the lines it prints and the records it changes. The expected text is these two
// constants with one "* --option value" line between them for each setting shown. Records are
// passed by the same context throughout a test, so what one call stores is still there for the
// next unless the test clears it.
const std::string OPENING = "Based on your account configuration, your updated configuration is:\n";
const std::string CLOSING =
    "Please contact your administrator or Quorvane support in case you see any discrepancies.\n\n";

TEST(AccountSettings, ForceLocalAndHostFiltersAreShownAndApplied) {
  test::TestContext t;
  t.cmd.commandConfigs.includeHosts = {"cli.test"};
  // An entry is present beforehand, so the size of one expected below shows that the account's
  // list replaces it instead of being added to it.
  t.hostFilters.hostAllowedRegexes = {{"cli.test", nullptr}};
  auto text = logUpdatedGSConfig(t.identity, t.switches, t.hostFilters, t.sessionFacts, t.cmd.commandConfigs, t.log,
                                 json{{"force_local", "true"},
                                      {"include_hosts", "a.test,10.1.0.0/16"},
                                      {"exclude_hosts", "[\"x.test\",\"y.test\"]"}});
  // The comma list is shown as it came, while a list written as JSON array text is shown as quoted
  // items with spaces between them.
  EXPECT_EQ(text, OPENING + "* --force-local true\n* --include-hosts a.test,10.1.0.0/16\n" +
                      "* --exclude-hosts \"x.test\" \"y.test\"\n" + CLOSING);
  // Printed once, as one line at level info.
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0].second, "[INFO] " + text);

  // The setting arrives as the string "true" and is stored as a boolean.
  EXPECT_EQ(t.sessionFacts.globalSettingsApplied["force_local"], true);
  EXPECT_TRUE(t.switches.forwardAllHosts.value_or(false));
  ASSERT_EQ(t.hostFilters.hostAllowedRegexes.size(), 1u);
  EXPECT_EQ(t.hostFilters.hostAllowedRegexes[0].source, "a.test");
  ASSERT_EQ(t.hostFilters.hostAllowedSubnets.size(), 1u);
  EXPECT_EQ(t.hostFilters.hostAllowedSubnets[0].text, "10.1.0.0/16");
  ASSERT_EQ(t.hostFilters.hostDisallowedRegexes.size(), 2u);
  EXPECT_EQ(t.hostFilters.hostDisallowedRegexes[1].source, "y.test");
}

TEST(AccountSettings, ProxySettingsCountOnlyAsAPair) {
  test::TestContext t;
  auto alone = logUpdatedGSConfig(t.identity, t.switches, t.hostFilters, t.sessionFacts, t.cmd.commandConfigs, t.log,
                                  json{{"proxy_host", "proxy.corp"}, {"region", "eu"}});
  // Still printed with its opening and closing lines, nothing between.
  EXPECT_EQ(alone, OPENING + CLOSING);
  // A host without a port is neither stored nor applied. The region is stored although no line
  // shows it.
  EXPECT_FALSE(t.sessionFacts.globalSettingsApplied.contains("proxy_host"));
  EXPECT_EQ(t.sessionFacts.globalSettingsApplied["region"], "eu");
  EXPECT_FALSE(t.cmd.commandConfigs.proxy.has_value());

  // Drops the region stored by the first call; the other records carry over.
  t.sessionFacts.globalSettingsApplied = nlohmann::ordered_json::object();
  auto pair = logUpdatedGSConfig(t.identity, t.switches, t.hostFilters, t.sessionFacts, t.cmd.commandConfigs, t.log,
                                 json{{"proxy_port", "3128"}, {"proxy_host", "proxy.corp"}, {"force_proxy", false}});
  // The lines follow the order of the keys in the JSON, so the port comes before the host here.
  EXPECT_EQ(pair, OPENING + "* --proxy-port 3128\n* --proxy-host proxy.corp\n* --force-proxy false\n" + CLOSING);
  ASSERT_TRUE(t.cmd.commandConfigs.proxy.has_value());
  EXPECT_EQ(t.cmd.commandConfigs.proxy->type, ProxyRecord::Type::HostPort);
  EXPECT_EQ(t.cmd.commandConfigs.proxy->host, "proxy.corp");
  EXPECT_EQ(t.cmd.commandConfigs.proxy->port, "3128");
  // This holds the name of the option, not its value.
  EXPECT_EQ(t.cmd.commandConfigs.cmdLineProxy, "--proxy-host");
  EXPECT_TRUE(t.switches.setUpProxy);
  EXPECT_FALSE(t.switches.forceProxy);
  // The port is stored as a number here, while the proxy record keeps it as text.
  EXPECT_EQ(t.sessionFacts.globalSettingsApplied["proxy_port"], 3128);
}

TEST(AccountSettings, NoSettingsChangeNothingAndForksPrintNothing) {
  test::TestContext t;
  // Null, an empty object and a value that is no object all give an empty text, without even the
  // opening and closing lines.
  for (const json& none : {json(nullptr), json::object(), json("text")}) {
    EXPECT_EQ(
        logUpdatedGSConfig(t.identity, t.switches, t.hostFilters, t.sessionFacts, t.cmd.commandConfigs, t.log, none),
        "");
  }
  EXPECT_TRUE(t.lines.empty());

  // Outside the main process only the printing is dropped: the text is still returned and the
  // switch still set.
  t.identity.isMainProcess = false;
  auto text = logUpdatedGSConfig(t.identity, t.switches, t.hostFilters, t.sessionFacts, t.cmd.commandConfigs, t.log,
                                 json{{"force_proxy", "true"}});
  EXPECT_EQ(text, OPENING + "* --force-proxy true\n" + CLOSING);
  EXPECT_TRUE(t.lines.empty());
  EXPECT_TRUE(t.switches.forceProxy);
}

}  // namespace
}  // namespace qv
