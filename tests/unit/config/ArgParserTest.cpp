/*
 * Pins down how the command line is read: which arguments become values, of what type, and which
 * stay positional. The tests parse with the program's own option declarations, so a renamed option
 * or a changed kind shows up here as well as a change in the parser. The number readings are
 * tested apart from the command line, through the parser's helper functions.
 */
#include "config/ArgParser.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

using json = nlohmann::json;

// The options are built once, from default settings, and shared by all calls; they are const, so
// no case can affect the next.
ParseResult parse(std::vector<std::string> args) {
  static const ParserOptions options = CommandConfiguration(Settings{}).getConfigFromParam();
  return parseCommandLine(args, options);
}

std::vector<std::string> texts(const Positionals& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text);
  return out;
}

// The key may be an option's name or its alias. The expected value is JSON, so its type counts:
// the number 3 is not the text "3". Integers and fractions compare by value, so 2000 matches
// 2000.0.
struct ValueCase {
  const char* name;
  std::vector<std::string> args;
  const char* key;
  json expected;
  std::vector<std::string> positionals;
};

TEST(ArgParser, ValuesByKind) {
  // Some rules worth knowing: "-k" is no option here, so it ends a list and stays positional
  // together with its "K". A list splits at each single blank, so "a  b" with two blanks has an
  // empty item in the middle. A switch takes the next argument only if that is a truth word, so
  // "K" is left alone.
  const std::vector<ValueCase> cases{
      {"= form false", {"--force-local=false"}, "forcelocal", false, {}},
      {"= form other text", {"--forcelocal=no"}, "forcelocal", true, {}},
      {"separate false", {"--force-local", "false", "K"}, "force-local", false, {"K"}},
      {"switch leaves the key positional", {"--force-local", "K"}, "forcelocal", true, {"K"}},
      {"unset switch is false", {"K"}, "force-local", false, {"K"}},
      {"verbose before a flag", {"--verbose", "--key", "K"}, "verbose", true, {}},
      {"verbose number", {"--verbose", "3"}, "verbose", 3, {}},
      {"verbose word", {"--verbose", "high"}, "verbose", "high", {}},
      {"key last gives empty text", {"K", "--key"}, "key", "", {"K"}},
      {"port stays text", {"--proxy-port", "8080"}, "proxy-port", "8080", {}},
      {"hex number", {"--parallel-runs", "0x10"}, "parallelRuns", 16, {}},
      {"fraction alone", {"--parallel-runs=.5"}, "parallel-runs", 0.5, {}},
      {"exponent", {"--parallel-runs", "2e3"}, "parallelRuns", 2000, {}},
      {"negative", {"--verbose=-3"}, "verbose", -3, {}},
      {"not quite a number", {"--verbose", "1.2.3"}, "verbose", "1.2.3", {}},
      {"list of two arguments",
       {"--include-hosts", "a", "b", "-k", "K"},
       "include-hosts",
       json({"a", "b"}),
       {"-k", "K"}},
      {"list split at blanks", {"--include-hosts", "a b"}, "include-hosts", json({"a", "b"}), {}},
      {"list of a number stays text", {"--include-hosts", "42"}, "include-hosts", json({"42"}), {}},
      {"list before a dash form", {"--include-hosts", "-k", "K"}, "include-hosts", json::array(), {"-k", "K"}},
      {"list given twice", {"--include-hosts", "a", "--include-hosts", "b"}, "include-hosts", json({"a", "b"}), {}},
      {"list = form", {"--exclude-hosts=a  b"}, "exclude-hosts", json({"a", "", "b"}), {}},
      {"string = form keeps further =", {"--key=a=b"}, "key", "a=b", {}},
      {"string given twice keeps the last", {"--key", "a", "--key", "b"}, "key", "b", {}},
      {"name then alias keeps the last", {"--proxyHost", "a", "--proxy-host", "b"}, "proxyHost", "b", {}},
      {"numeric repeat becomes a list", {"--verbose", "1", "--verbose", "3"}, "verbose", json({1, 3}), {}},
      {"undeclared flag takes a value", {"--source", "ci", "K"}, "source", "ci", {"K"}},
      {"undeclared flag alone", {"--app", "--key", "K"}, "app", true, {}},
      {"everything after -- is positional", {"--key", "K", "--", "--folder", "x"}, "key", "K", {"--folder", "x"}},
      {"a boolean takes true", {"--enterprise", "true"}, "enterprise", true, {}},
      {"a string takes the word true", {"--key", "true"}, "key", "true", {}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The result is a pointer, null when nothing is stored, so the assertion must come before it
    // is read. A failure there ends the whole test, while the expectations let later cases run.
    const json* v = r.get(c.key);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(*v, c.expected) << c.name;
    EXPECT_EQ(texts(r.positionals), c.positionals) << c.name;
  }
}

TEST(ArgParser, ValuesAreStoredUnderNameAndAlias) {
  auto r = parse({"--local-identifier", "x", "--forcelocal"});
  EXPECT_EQ(*r.get("localIdentifier"), "x");
  EXPECT_EQ(*r.get("local-identifier"), "x");
  EXPECT_EQ(*r.get("force-local"), true);
  EXPECT_FALSE(r.given("proxyHost"));
  // For a switch, given() is true even when the user did not pass it; isSet() is what tells that
  // it is off.
  EXPECT_TRUE(r.given("disable-dashboard"));  // switches are preset
  EXPECT_FALSE(r.isSet("disable-dashboard"));
}

// The index counts all arguments, including options, their values and the "--" itself: "x" is 4
// and "--" is 5, so "--y" has index 6 though it is only the fourth positional.
TEST(ArgParser, PositionalsKeepTheirIndex) {
  auto r = parse({"exe", "-k", "K", "--key", "x", "--", "--y"});
  ASSERT_EQ(r.positionals.size(), 4u);
  EXPECT_EQ(r.positionals[0].index, 0u);
  EXPECT_EQ(r.positionals[1].index, 1u);
  EXPECT_EQ(r.positionals[2].index, 2u);
  EXPECT_EQ(r.positionals[3].text, "--y");
  EXPECT_EQ(r.positionals[3].index, 6u);
}

// The first reading needs the whole text to be a number; the second takes the integer at its start
// and ignores the rest. So "1.5" gives 1.5 and 1, "8080abc" gives nothing and 8080, and " 42" is
// refused by the first only.
TEST(ArgParser, NumberReadings) {
  struct Case {
    const char* text;
    std::optional<double> numeric;
    std::optional<double> leading;
  };
  const std::vector<Case> cases{
      {"12", 12, 12},
      {"-3", -3, -3},
      {"1.5", 1.5, 1},
      {".5", 0.5, std::nullopt},
      {"2e3", 2000, 2},
      {"0x1F", 31, 31},
      {"8080abc", std::nullopt, 8080},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 42", std::nullopt, 42},
      {"0xg", std::nullopt, std::nullopt},
      {"1e", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // No reading is an empty optional, not NaN, which would be unequal even to itself and could
    // not be compared like this.
    EXPECT_EQ(parseNumericText(c.text), c.numeric) << c.text;
    EXPECT_EQ(parseLeadingInteger(c.text), c.leading) << c.text;
  }
  // The text is short, without padding: std::to_string would give "1.100000" here.
  EXPECT_EQ(numberText(1.1), "1.1");
  EXPECT_EQ(numberText(16), "16");
  EXPECT_EQ(numberText(std::nan("")), "NaN");
}

}  // namespace
}  // namespace qv
