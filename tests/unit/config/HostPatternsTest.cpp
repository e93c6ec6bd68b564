/*
 * Checks the path a configured host entry takes: the pattern is first judged as script-engine
 * regex syntax, then for how much it repeats, and only then becomes a matcher, while entries
 * shaped like an IPv4 network become subnets instead. Matchers built this way are then run against
 * host names and addresses. The later tests cover the filters for patterns and the protocol given
 * on the command line. Most tests use a TestWorker, whose log writes into a text buffer, so
 * warnings are checked by searching that buffer.
 */
#include "config/HostPatterns.hpp"

#include <gtest/gtest.h>

#include "TestWorker.hpp"
#include "config/JsRegex.hpp"
#include "records/HostFilters.hpp"

namespace qv {
namespace {

TEST(JsRegexSyntax, CompilesLikeAScriptEngine) {
  struct Case {
    const char* pattern;
    bool valid;
  };
  // The less obvious rows follow the lenient grammar scripts use without the unicode flag. A brace
  // that forms no quantifier is plain text, so "a{" and "a{,2}" compile, but "{2}" is a real
  // quantifier with nothing to repeat. A lookahead may be repeated and a lookbehind may not. "\k"
  // is an ordinary escape until the pattern has a named group, after which it must name an
  // existing one.
  const std::vector<Case> cases{
      // Over the characters host patterns may use.
      {"localhost", true},
      {".*.example.com", true},
      {"a+b?c*", true},
      {"a*?", true},
      {"a??", true},
      {"1,2-3/4_5", true},
      {"", true},
      {"*abc", false},
      {"+", false},
      {"?a", false},
      {"a**", false},
      {"a+*", false},
      {"a*??", false},
      {"a|*", false},
      // The rest of the grammar.
      {"a(b)c", true},
      {"(a", false},
      {"a)", false},
      {"(?:a|b)+", true},
      {"(?=a)*", true},
      {"(?<=a)b", true},
      {"(?<=a)*", false},
      {"(?<n>a)\\k<n>", true},
      {"(?<n>a)\\k<m>", false},
      {"(?<n>a)(?<n>b)", false},
      {"\\k", true},
      {"(?x)", false},
      {"[a-z]+", true},
      {"[z-a]", false},
      {"[\\d-z]", true},
      {"[a", false},
      {"]", true},
      {"a{2,3}", true},
      {"a{3,2}", false},
      {"a{,2}", true},
      {"a{", true},
      {"{2}", false},
      {"{", true},
      {"a{1}{2}", false},
      {"^*", false},
      {"\\b+", false},
      {"abc\\", false},
      {"\\cA\\c\\x4\\u12", true},
      {"[\\b\\-]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(analyseJsRegex(c.pattern).valid, c.valid) << c.pattern;
}

TEST(JsRegexSyntax, GroupsNestedTooDeeplyAreRefusedWithoutExhaustingTheStack) {
  // Builds balanced groups, so nested(2) is "((a))" and depth is the sole reason such a pattern
  // can be refused.
  auto nested = [](size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_TRUE(analyseJsRegex(nested(200)).valid);
  // Depth 200 passes and 257 does not, so the limit lies between them. Depth 100000 shows that the
  // analysis stops at the limit instead of recursing to the end.
  for (size_t depth : {257u, 100000u}) {
    auto a = analyseJsRegex(nested(depth));
    EXPECT_FALSE(a.valid) << depth;
    EXPECT_EQ(a.error, "Groups nested too deeply");
  }
  // The way in from the account's settings: refused as unsafe, never compiled.
  test::TestWorker w({});
  EXPECT_FALSE(QvUtils::isRegexSafe(w.log, nested(100000)));
  std::vector<HostRegex> regexes;
  std::vector<Ipv4Subnet> subnets;
  QvUtils::buildHostMatchers(w.log, {nested(100000), "localhost"}, regexes, subnets);
  // A refused entry is skipped and the entries after it are still built.
  ASSERT_EQ(regexes.size(), 1u);
  EXPECT_EQ(regexes[0].source, "localhost");
}

TEST(RegexSafety, NestedOrTooManyRepetitionsAreRefused) {
  struct Case {
    const char* pattern;
    bool safe;
  };
  // Two rules apply. At most 8 repetitions are allowed in a pattern, with "?", "+" and "{2}"
  // counted like "*" and a lazy "*?" counted once. A repeated group may not contain a repetition,
  // so "(a+)+" fails with only two while "(ab)*" passes. A pattern that does not compile, such as
  // "*abc", is unsafe as well.
  const std::vector<Case> cases{
      {"localhost", true},
      {".*.example.com", true},
      {"a*b*c*d*e*f*g*h*", true},     // 8 repetitions
      {"a*b*c*d*e*f*g*h*i*", false},  // 9
      {"a*?b*?c*?d*?e*?f*?g*?h*?", true},
      {"a{2}b?c+d*e*f*g*h*i?", false},
      {"(a+)+", false},
      {"(?:a|b*)*", false},
      {"(ab)*", true},
      {"*abc", false},
  };
  test::TestWorker w({});
  for (const auto& c : cases) EXPECT_EQ(QvUtils::isRegexSafe(w.log, c.pattern), c.safe) << c.pattern;
  EXPECT_NE(w.out.find("Provided regex (a+)+ is not safe\n"), std::string::npos);
}

TEST(HostNetworks, NetworkFormAndParsing) {
  struct Case {
    const char* item;
    bool networkForm;
    bool parses;
  };
  const std::vector<Case> cases{
      {"10.0.0.0/8", true, true},     {"192.168.1.0/24", true, true}, {"0.0.0.0/0", true, true},
      {"10.0.0.0/32", true, true},    {"10.0.0.0/33", true, false},   {"10.0.0.0/40", false, false},
      {"10.0.0.0/123", false, false}, {"300.0.0.0/8", true, false},   {"10a0b0c0/8", true, false},
      {"10.0.0.0", false, false},     {"localhost", false, false},    {"10.0.0/8", false, false},
      {"1234.0.0.0/8", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QvUtils::isNetworkForm(c.item), c.networkForm) << c.item;
    EXPECT_EQ(QvUtils::parseIpv4Network(c.item).has_value(), c.parses) << c.item;
  }
  auto net = QvUtils::parseIpv4Network("10.1.2.3/8");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->network, 0x0A000000u);
  EXPECT_EQ(net->mask, 0xFF000000u);
}

TEST(HostMatchers, MatchHostsAndAddresses) {
  test::TestWorker w({});
  std::vector<HostRegex> regexes;
  std::vector<Ipv4Subnet> subnets;
  // Of the five entries, two become regexes and one a subnet. The /33 entry has the network form,
  // so its failed parse drops it with a message and it is not tried as a regex.
  QvUtils::buildHostMatchers(
      w.log, {"localhost", "10.0.0.0/8", "192.168.0.0/33", ".*.example.com", "a*b*c*d*e*f*g*h*i*"}, regexes, subnets);
  ASSERT_EQ(regexes.size(), 2u);
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_NE(w.out.find("Exception Error: Invalid mask for ip4: 33 when forming subnets for 192.168.0.0/33"),
            std::string::npos);
  EXPECT_NE(w.out.find("Provided regex a*b*c*d*e*f*g*h*i* is not safe"), std::string::npos);

  struct Case {
    const char* host;
    bool byRegex;
    bool bySubnet;
  };
  // Regexes are searched for anywhere in the host, hence "mylocalhost" matches "localhost".
  // "example.com" misses ".*.example.com" because the second dot needs a character before
  // "example". Subnets take complete IPv4 addresses only, which rules out "10.1.2.3.nip.io" and
  // the octet 300.
  const std::vector<Case> cases{
      {"localhost", true, false},       {"localhost.lan", true, false},    {"mylocalhost", true, false},
      {"www.example.com", true, false}, {"example.com", false, false},     {"10.1.2.3", false, true},
      {"11.1.2.3", false, false},       {"10.1.2.3.nip.io", false, false}, {"10.1.2.300", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QvUtils::testAgainstRegexArray(c.host, regexes), c.byRegex) << c.host;
    EXPECT_EQ(QvUtils::testAgainstSubnetsArray(c.host, subnets), c.bySubnet) << c.host;
  }
  // The lists are replaced, not extended.
  QvUtils::buildHostMatchers(w.log, {"other"}, regexes, subnets);
  EXPECT_EQ(regexes.size(), 1u);
  EXPECT_TRUE(subnets.empty());
}

TEST(CommandFilters, DropsPatternsWithTheirWarningsInOrder) {
  test::TestWorker w({});
  CommandFilters filters(w.ctx);
  // Warnings are grouped by kind, not by input position: "*x" does not compile and is reported
  // first, although "a(b)" stands before it. The restricted patterns then follow in input order,
  // the empty one included.
  auto kept = filters.filterValidRegex({"a(b)", "*x", "ok.*", "", "x y"});
  EXPECT_EQ(kept, (std::vector<std::string>{"ok.*"}));
  const std::vector<std::string> expected{
      "Invalid expression supplied, cannot apply pattern: *x",
      "Restricted expression supplied, cannot apply pattern: a(b)",
      "Restricted expression supplied, cannot apply pattern: ",
      "Restricted expression supplied, cannot apply pattern: x y",
      "The allowed wildcards are: '*', '+', '?', '.'",
      "For more information, check out help section by passing --help, or contact support",
  };
  size_t at = 0;
  for (const auto& line : expected) {
    // Each search starts where the previous line was found, which enforces the order. The colour
    // reset and newline pin the end of the line, so the warning for the empty pattern cannot match
    // the one for "a(b)".
    at = w.out.find("[WARNING] " + line + "\x1b[39m\n", at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << w.out;
  }

  test::TestWorker quiet({});
  EXPECT_EQ(CommandFilters(quiet.ctx).filterValidRegex({"a.b", "c+"}), (std::vector<std::string>{"a.b", "c+"}));
  EXPECT_EQ(quiet.out, "");
}

TEST(CommandFilters, ClientProtocol) {
  {
    test::TestWorker w({});
    // The value is lower-cased before it is compared, returned or quoted in a warning.
    EXPECT_EQ(CommandFilters(w.ctx).parseClientProtocol("IPv6"), "ipv6");
    EXPECT_NE(w.out.find("client-protocol supplied as ipv6, please make sure your webservers support communication "
                         "using ipv6\n"),
              std::string::npos);
  }
  {
    test::TestWorker w({});
    EXPECT_EQ(CommandFilters(w.ctx).parseClientProtocol("IPX"), "ipv4");
    EXPECT_NE(w.out.find("client-protocol supplied as \"ipx\", which is not recognized"), std::string::npos);
    EXPECT_NE(w.out.find("Setting client-protocol as IPv4 (default)"), std::string::npos);
  }
  CommandLineProcessor cmd;
  EXPECT_EQ(cmd.getPreferredProtocol(), 4);
  // The fallback is the other protocol from the preferred one, so setting ipv6 swaps the two
  // numbers.
  EXPECT_EQ(cmd.getErrorFallbackProtocol(), 6);
  cmd.clientPreferredProtocol = "ipv6";
  EXPECT_EQ(cmd.getPreferredProtocol(), 6);
  EXPECT_EQ(cmd.getErrorFallbackProtocol(), 4);
}

TEST(CommandFilters, ForksPrintNoWarnings) {
  test::TestWorker w({});
  // The identity and the log each hold their own flag, so both are set. Only the printing changes
  // in a fork: the pattern is still dropped and the protocol still falls back to ipv4.
  w.identity.isMainProcess = false;
  w.log.isMainProcess = false;
  CommandFilters filters(w.ctx);
  EXPECT_TRUE(filters.filterValidRegex({"*x"}).empty());
  EXPECT_EQ(filters.parseClientProtocol("foo"), "ipv4");
  EXPECT_EQ(w.out, "");
}

}  // namespace
}  // namespace qv
