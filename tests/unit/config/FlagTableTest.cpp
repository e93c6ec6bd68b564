/*
 * Checks one table of command-line flags and the code that works from it. The rows are first
 * counted by kind and mark, then followed into the parser's option sets and the help text, where
 * aliases and hidden rows are treated differently. The lookup tests go from a typed form back to
 * its row, or search an argument list for a flag. The last test covers the masking of secrets in
 * argument lists before they are shown. The tests share no state of their own: each builds the
 * settings and lists it needs.
 */
#include "config/FlagTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config/Masking.hpp"

namespace qv {
namespace {

TEST(FlagTable, HoldsFiftyRowsOfTheDeclaredKindsAndMarks) {
  const auto& rows = flagRows();
  // The first and last rows are read below, so a wrong size ends the test here. The four kinds add
  // up to it: 31 + 15 + 2 + 2 = 50.
  ASSERT_EQ(rows.size(), 50u);
  auto count = [&](auto pred) { return std::count_if(rows.begin(), rows.end(), pred); };
  EXPECT_EQ(count([](const FlagRecord& r) { return r.type == FlagKind::String; }), 31);
  EXPECT_EQ(count([](const FlagRecord& r) { return r.type == FlagKind::Boolean; }), 15);
  EXPECT_EQ(count([](const FlagRecord& r) { return r.type == FlagKind::List; }), 2);
  EXPECT_EQ(count([](const FlagRecord& r) { return r.type == FlagKind::None; }), 2);
  EXPECT_EQ(count([](const FlagRecord& r) { return r.sensitive; }), 7);
  EXPECT_EQ(count([](const FlagRecord& r) { return !r.visible; }), 15);
  EXPECT_EQ(count([](const FlagRecord& r) { return r.non_initiating_param; }), 2);
  EXPECT_EQ(rows.front().name, "key");
  EXPECT_EQ(rows.back().name, "trusted-hosts");
}

TEST(FlagTable, ParserOptionsComeFromTheKinds) {
  Settings settings;
  auto o = CommandConfiguration(settings).getConfigFromParam();
  EXPECT_TRUE(o.strings.count("proxyHost"));
  EXPECT_FALSE(o.strings.count("proxy-host"));  // aliases are resolved through the map
  EXPECT_TRUE(o.booleans.count("forcelocal"));
  EXPECT_TRUE(o.lists.count("include-hosts"));
  // `verbose` is in none of the three sets, so the parser is given no fixed type for it.
  EXPECT_FALSE(o.strings.count("verbose") || o.booleans.count("verbose") || o.lists.count("verbose"));
  EXPECT_EQ(o.alias.at("force-local"), "forcelocal");
  EXPECT_EQ(o.alias.at("disable-dashboard"), "disableDashboard");
}

TEST(FlagTable, HelpTableListsVisibleRowsInTwoAlignedColumns) {
  Settings settings;
  settings.webHost = "web.test";
  std::istringstream help(CommandConfiguration(settings).printHelp());
  std::vector<std::string> lines;
  for (std::string line; std::getline(help, line);) lines.push_back(line);
  // 50 rows less the 15 that are not visible. Each visible row takes exactly one line.
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0].substr(0, 29), "  -k, --key                  ");
  EXPECT_EQ(lines[0].substr(29),
            "Quorvane Access Key. This information is available in the local testing section of the Settings page: "
            "https://web.test/accounts/settings");
  // The row is named `forcelocal`, but help shows its dashed alias; the undashed form is among the
  // hidden names below.
  EXPECT_EQ(lines[6].substr(0, 29), "  --force-local              ");
  for (const auto& line : lines) {
    EXPECT_NE(line.back(), ' ') << line;
    // Descriptions start at column 29, after at least two blanks. `--disable-proxy-discovery` has
    // 25 characters and an indent of two, so it fills the first 27 columns completely.
    EXPECT_EQ(line.substr(27, 2), "  ") << line;
    EXPECT_NE(line[29], ' ') << line;
  }
  const std::string all = CommandConfiguration(settings).printHelp();
  // The blank added to each name keeps it from matching as the mere beginning of a longer flag.
  for (const char* hidden : {"--qv-host", "--region", "--ntlm-password", "--trusted-hosts", "--forcelocal"})
    EXPECT_EQ(all.find(std::string(hidden) + " "), std::string::npos) << hidden;
  EXPECT_NE(all.find("  --disable-proxy-discovery  Disables the Auto-Proxy Discovery\n"), std::string::npos);
}

TEST(FlagLookups, FormsOfTheRows) {
  const auto& rows = flagRows();
  auto row = [&](const char* name) {
    // The result of the search is dereferenced directly, so `name` must be a row's main name, not
    // an alias.
    return *std::find_if(rows.begin(), rows.end(), [&](const FlagRecord& r) { return r.name == name; });
  };
  EXPECT_TRUE(QvUtils::isFlagConditionMatched(row("forcelocal"), "--forcelocal"));
  EXPECT_TRUE(QvUtils::isFlagConditionMatched(row("forcelocal"), "--force-local"));
  EXPECT_TRUE(QvUtils::isFlagConditionMatched(row("folder"), "-f"));
  EXPECT_FALSE(QvUtils::isABinaryParameter("-folder"));
  EXPECT_TRUE(QvUtils::isABinaryParameter("--qv-host"));
  EXPECT_TRUE(QvUtils::isANonInitiatingFlag("-V"));
  EXPECT_FALSE(QvUtils::isANonInitiatingFlag("--key"));
  EXPECT_EQ(QvUtils::allFlagForms("--key"), (std::vector<std::string>{"-k", "--key"}));
  EXPECT_EQ(QvUtils::allFlagForms("--proxyHost"), (std::vector<std::string>{"--proxyHost", "--proxy-host"}));
  EXPECT_TRUE(QvUtils::allFlagForms("--nothing").empty());
}

TEST(FlagLookups, PresenceCountsWholeElementsOnly) {
  // `--daemon=start` is one element and differs from `--daemon`, so neither the presence check nor
  // isDaemonMode counts it.
  std::vector<std::string> args{"--daemon=start", "-k", "x", "--help"};
  EXPECT_FALSE(QvUtils::flagPresent(args, "daemon"));
  EXPECT_TRUE(QvUtils::flagPresent(args, "--help"));
  EXPECT_TRUE(QvUtils::isShorthandflagPresent(args, "k"));
  EXPECT_TRUE(QvUtils::isShorthandflagPresent(args, "-k"));
  EXPECT_TRUE(QvUtils::nonInitiatingParamPresent(args));
  EXPECT_FALSE(QvUtils::nonInitiatingParamPresent({"-V", "--key"}));
  EXPECT_FALSE(QvUtils::isDaemonMode(args));
  EXPECT_TRUE(QvUtils::isDaemonMode({"-d", "start"}));
  EXPECT_TRUE(QvUtils::isDaemonMode({}, true));
  std::vector<std::string> worker{"--key", "k"};
  // The name is given without dashes here and with them in the next call; both must end up with
  // exactly two.
  QvUtils::addFlag(worker, "public-interface-services");
  QvUtils::addFlag(worker, "--no-container");
  EXPECT_EQ(worker.back(), "--no-container");
  EXPECT_EQ(worker[2], "--public-interface-services");
}

TEST(FlagLookups, ParseBooleanAndHostOfUrl) {
  for (auto v : {nlohmann::json("true"), nlohmann::json(true), nlohmann::json(1), nlohmann::json("1")})
    EXPECT_TRUE(QvUtils::parseBoolean(v)) << v;
  for (auto v : {nlohmann::json("yes"), nlohmann::json(false), nlohmann::json(0), nlohmann::json(nullptr)})
    EXPECT_FALSE(QvUtils::parseBoolean(v)) << v;
  EXPECT_EQ(QvUtils::getHostFromURL("https://App.Example.com:8443/x?y"), "app.example.com:8443");
  EXPECT_EQ(QvUtils::getHostFromURL("http://example.com/"), "example.com");
  // Without an http or https scheme there is no value at all, while a URL with a malformed host
  // gives an empty string. Callers can tell the two apart.
  EXPECT_EQ(QvUtils::getHostFromURL("localhost:3000"), std::nullopt);
  EXPECT_EQ(QvUtils::getHostFromURL("http://exa mple.com"), "");
}

TEST(Masking, HidesEverySecretFormAndKeepsTheList) {
  struct Case {
    std::vector<std::string> args;
    std::optional<size_t> positionalKey;
    std::vector<std::string> masked;
  };
  const std::string M = SECRET_MASK;
  // The element after a secret flag is masked even when it looks like a flag: in `--key --folder
  // /x` the mask replaces `--folder` and `/x` stays. Empty values stay empty. A positional key is
  // masked by its index, so the same text later in the list is left alone.
  const std::vector<Case> cases{
      {{"exe", "--key", "k1", "--key", "k2"}, std::nullopt, {"exe", "--key", M, "--key", M}},
      {{"exe", "-k", "k1", "--proxy-pass=pw", "--proxyPass="},
       std::nullopt,
       {"exe", "-k", M, "--proxy-pass=" + M, "--proxyPass="}},
      {{"exe", "-proxyHost", "h", "-proxyUser", "u", "-proxyPass", "p"},
       std::nullopt,
       {"exe", "-proxyHost", "h", "-proxyUser", M, "-proxyPass", M}},
      {{"exe", "--key", "--folder", "/x"}, std::nullopt, {"exe", "--key", M, "/x"}},
      {{"exe", "--key", ""}, std::nullopt, {"exe", "--key", ""}},
      {{"exe", "SECRET", "--local-identifier", "SECRET"}, 1, {"exe", M, "--local-identifier", "SECRET"}},
      {{"exe", "--ntlm-password", "pw", "-key", "k"}, std::nullopt, {"exe", "--ntlm-password", M, "-key", M}},
  };
  for (const auto& c : cases) EXPECT_EQ(maskArgs(c.args, SECRET_MASK, c.positionalKey), c.masked);
  EXPECT_EQ(redactInfoFromPS({"--key", "abc", "--local-identifier", "x"}), "--key *** --local-identifier x");
}

}  // namespace
}  // namespace qv
