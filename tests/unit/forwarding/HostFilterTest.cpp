// Which targets the host filters let through, given the address a target's
// name resolved to.

#include <gtest/gtest.h>

#include "config/HostPatterns.hpp"
#include "forwarding/HostFilter.hpp"
#include "logging/QvLogger.hpp"
#include "records/HostFilters.hpp"

namespace qv {
namespace {

// The raw entries of one case, as a user would list them: host name patterns and networks in CIDR
// form may be mixed in either list.
struct Lists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

HostFilters globalWith(const Lists& lists) {
  QvLogger log;
  // Drops whatever the builder logs, keeping it out of the test output.
  log.sink = [](int, std::string_view) {};
  HostFilters g;
  QvUtils::buildHostMatchers(log, lists.allow, g.hostAllowedRegexes, g.hostAllowedSubnets);
  QvUtils::buildHostMatchers(log, lists.deny, g.hostDisallowedRegexes, g.hostDisallowedSubnets);
  return g;
}

TEST(HostFilterTest, Decisions) {
  struct Case {
    const char* name;
    Lists lists;
    const char* host;
    // What the host's name resolved to; nullopt stands for a failed look-up.
    std::optional<std::string> address;
    // Expected to be true once either list holds a network; a pattern alone leaves it false.
    bool active;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no lists", {}, "a.test", "10.1.2.3", false, true},
      {"patterns alone are not applied here", {{}, {"a\\.test"}}, "a.test", "10.1.2.3", false, true},
      {"denied network", {{}, {"10.0.0.0/8"}}, "a.test", "10.1.2.3", true, false},
      {"outside the denied network", {{}, {"10.0.0.0/8"}}, "a.test", "192.168.1.1", true, true},
      {"denied by pattern once a network list is set",
       {{}, {"10.0.0.0/8", "intra"}},
       "intra.test",
       "192.168.1.1",
       true,
       false},
      {"a failed look-up passes", {{}, {"10.0.0.0/8"}}, "a.test", std::nullopt, true, true},
      {"allowed network", {{"127.0.0.0/8"}, {}}, "localhost", "127.0.0.1", true, true},
      {"not in the allowed network", {{"127.0.0.0/8"}, {}}, "a.test", "10.1.2.3", true, false},
      {"allow wins over deny", {{"10.0.0.0/8"}, {"10.1.0.0/16"}}, "a.test", "10.1.2.3", true, true},
      {"an IPv6 address passes an allow list only by pattern",
       {{"127.0.0.0/8", "six"}, {}},
       "six.test",
       "::1",
       true,
       true},
      {"an IPv6 address without a pattern is refused", {{"127.0.0.0/8"}, {}}, "v6.test", "::1", true, false},
      {"an IPv6 address is never inside a denied network", {{}, {"0.0.0.0/0"}}, "v6.test", "::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFilters g = globalWith(c.lists);
    const auto lists = HostFilterLists::of(g);
    EXPECT_EQ(hostFilterActive(lists), c.active);
    // The decision is checked only for an active filter, so `passes` has no effect in the rows
    // where `active` is false.
    if (c.active) {
      EXPECT_EQ(hostPassesFilter(lists, c.host, c.address), c.passes);
    }
  }
}

TEST(HostFilterTest, NamesWithAnEmbeddedNulAreNeverLookedUp) {
  EXPECT_TRUE(hostNameResolvable("a.test"));
  // The explicit length, 9 + 1 + 13 = 23, carries the NUL into the string; built from the bare
  // literal, it would end at "evil.test".
  EXPECT_FALSE(hostNameResolvable(std::string("evil.test\0.allowed.test", 23)));
  EXPECT_FALSE(hostNameResolvable(""));
}

}  // namespace
}  // namespace qv
