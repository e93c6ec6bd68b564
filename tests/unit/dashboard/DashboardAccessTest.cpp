// Who may use the dashboard: trusted pages by origin, the names a request
// may be addressed by, writes from the dashboard's own page only, GETs with
// effects and network-log upgrades from trusted pages only.

#include <gtest/gtest.h>

#include "dashboard/DashboardAccess.hpp"

namespace qv::dashboard {
namespace {

namespace http = boost::beast::http;

// Builds the object that the tests in this file question. Without the flag, ownAddresses stays
// unset and only loopback names count as this machine. With it, a callback supplies one IPv4 and
// one IPv6 address. The IPv6 one is written without brackets, so the bracketed form in a Host
// header has to be unwrapped before it can match.
DashboardAccess access(bool everyInterface = false) {
  DashboardAccessSettings s;
  s.webDomain = "quorvane.com";
  s.stagingDomain = "quorvane-staging.com";
  if (everyInterface) s.ownAddresses = [] { return std::vector<std::string>{"192.168.7.9", "fe80::1"}; };
  return DashboardAccess(s);
}

// Makes a bodiless HTTP/1.1 request (11 is the version) for "/". The fields are written with set,
// which replaces a field of the same name, so a request from here holds each name once. Tests that
// need a doubled header add the second one with insert.
net::ServerRequest request(std::vector<std::pair<std::string, std::string>> headers,
                           http::verb method = http::verb::get) {
  net::ServerRequest r{method, "/", 11};
  for (const auto& [name, value] : headers) r.set(name, value);
  return r;
}

TEST(DashboardAccess, OriginsOfTheServiceTheDashboardAndTheDevelopmentServerAreTrusted) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.quorvane.com", true},
      {"http://live.quorvane.com", true},
      {"https://a.b.quorvane-staging.com", true},
      {"www.quorvane.com", true},
      {"https://quorvane.com", false},
      {"https://evilquorvane.com", false},
      {"https://quorvane.com.evil.test", false},
      {"http://localhost:45454", true},
      {"localhost:45454", true},
      {"localhost:45455", false},
      {"http://localhost:3000", true},
      {"https://localhost:3000", true},
      {"http://localhost:3001", false},
      {"http://127.0.0.1:45454", false},
      {"null", false},
      {"", false},
  };
  const auto a = access();
  for (const auto& [origin, trusted] : cases) EXPECT_EQ(a.isOriginAllowed(origin), trusted) << origin;
}

TEST(DashboardAccess, TheCallerIsTheOriginElseTheRefererHostAndPort) {
  const auto a = access();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty both when neither header is sent and when the Referer cannot be read as a URL.
    std::optional<std::string> caller;
    std::string allowOrigin;
  };
  const Case cases[] = {
      {{}, std::nullopt, "localhost:45454"},
      {{{"Origin", "https://live.quorvane.com"}}, "https://live.quorvane.com", "https://live.quorvane.com"},
      {{{"Referer", "https://Live.Quorvane.com:8443/x?y"}}, "live.quorvane.com:8443", "localhost:45454"},
      {{{"Referer", "https://live.quorvane.com/x"}}, "live.quorvane.com", "live.quorvane.com"},
      {{{"Origin", "https://evil.test"}, {"Referer", "https://www.quorvane.com/"}},
       "https://evil.test",
       "localhost:45454"},
      {{{"Referer", "not a url"}}, std::nullopt, "localhost:45454"},
  };
  for (const auto& c : cases) {
    const auto r = request(c.headers);
    EXPECT_EQ(DashboardAccess::callerOrigin(r), c.caller);
    EXPECT_EQ(a.allowOrigin(r), c.allowOrigin);
  }
}

// The Host is read as every local server reads it (a port is digits, a name
// that merely ends in "localhost" is another host), then held to the
// dashboard's own names and port.
TEST(DashboardAccess, RequestsMustBeAddressedToThisMachinesDashboard) {
  // The port column is the one handed to isHostAllowed, and the Host header must name exactly that
  // port: "localhost:45954" passes for 45954 and fails for 45454, and "localhost" without a port
  // fails for 45454. IPv6 addresses need their brackets, since "fe80::1:45454" leaves open where
  // the address ends, and an IPv4 address must not have them. Text behind the port's digits is
  // refused rather than dropped.
  const std::tuple<const char*, uint16_t, bool, bool> cases[] = {
      // host, port, accepted on loopback only, accepted on every interface
      {"localhost:45454", 45454, true, true},
      {"127.0.0.1:45454", 45454, true, true},
      {"[::1]:45454", 45454, true, true},
      {"LocalHost:45454", 45454, true, true},
      {"localhost:45954", 45954, true, true},
      {"localhost:45954", 45454, false, false},
      {"localhost", 45454, false, false},
      {"", 45454, false, false},
      {"evil.test:45454", 45454, false, false},
      {"localhost.evil.test:45454", 45454, false, false},
      {"127.0.0.2:45454", 45454, false, false},
      {"192.168.7.9:45454", 45454, false, true},
      {"[fe80::1]:45454", 45454, false, true},
      {"fe80::1:45454", 45454, false, false},
      {"192.168.7.10:45454", 45454, false, false},
      {"[192.168.7.9]:45454", 45454, false, false},
      {"localhost:45454.evil.test", 45454, false, false},
      {"127.0.0.1:45454x", 45454, false, false},
      {"[::1]:45454x", 45454, false, false},
      {"192.168.7.9:45454.evil.test", 45454, false, false},
      {"evillocalhost:45454", 45454, false, false},
      {"notlocalhost:45454", 45454, false, false},
  };
  const auto loopback = access(false);
  const auto every = access(true);
  for (const auto& [host, port, onLoopback, onEvery] : cases) {
    EXPECT_EQ(loopback.isHostAllowed(host, port), onLoopback) << host;
    EXPECT_EQ(every.isHostAllowed(host, port), onEvery) << host;
  }
  // A request names its host once: a second Host header, local or not, and
  // none at all are refused.
  EXPECT_TRUE(loopback.isAddressedHere(request({{"Host", "localhost:45454"}}), 45454));
  EXPECT_FALSE(loopback.isAddressedHere(request({}), 45454));
  for (const char* second : {"evil.test", "localhost:45454"}) {
    auto twice = request({{"Host", "localhost:45454"}});
    // insert appends where set would overwrite, so both Host fields stay in the request. The
    // second value "localhost:45454" repeats the first, which proves that the count is what
    // refuses the request, not a foreign name.
    twice.insert(http::field::host, second);
    EXPECT_FALSE(loopback.isAddressedHere(twice, 45454)) << second;
  }
}

// Stricter than isOriginAllowed: the service's own site is a trusted origin there, yet it may not
// write here. The Origin is compared as a whole, so a trailing slash is enough to fail, and a
// Referer is not taken in its place. A request that names no sender is refused as well.
TEST(DashboardAccess, OnlyTheDashboardPageWrites) {
  const auto a = access();
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{{"Origin", "http://localhost:45454"}}, true},    {{{"Origin", "http://localhost:3000"}}, true},
      {{{"Origin", "https://www.quorvane.com"}}, false}, {{{"Origin", "http://localhost:45454/"}}, false},
      {{{"Referer", "http://localhost:45454/"}}, false}, {{}, false},
  };
  for (const auto& [headers, writes] : cases) EXPECT_EQ(a.isTrustedWriter(request(headers, http::verb::post)), writes);
}

// The one caller that may be handed a secret: the dashboard's own page, not
// the development server, nor a request the browser marks as from elsewhere.
TEST(DashboardAccess, OnlyTheOwnPageIsHandedASecret) {
  const auto a = access();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool own;
  };
  // The Origin must match, and Sec-Fetch-Site can only take trust away: absent or "same-origin"
  // passes, "same-site" and "cross-site" fail even beside the right Origin. "same-site" matters
  // because browsers leave the port out of what a site is, so a page on another localhost port
  // would be marked that way. The development server on 3000, which may write, is refused here.
  const Case cases[] = {
      {{{"Origin", "http://localhost:45454"}}, true},
      {{{"Origin", "http://localhost:45454"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Origin", "http://localhost:45454"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Origin", "http://localhost:45454"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "http://localhost:3000"}}, false},
      {{{"Origin", "https://www.quorvane.com"}}, false},
      {{{"Referer", "http://localhost:45454/"}}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a.isOwnPage(request(c.headers, http::verb::post)), c.own) << testing::PrintToString(c.headers);
}

// True in the table means refused. A request with none of these headers passes, as a program that
// is no browser sends none of them. A trusted Origin outweighs "cross-site". Without
// Sec-Fetch-Site an untrusted caller, from Origin or Referer, is enough to refuse, and the Origin
// "null" counts as such a caller, not as a missing one.
TEST(DashboardAccess, GetsWithEffectsNeedATrustedPageOrABrowserThatSaysItIsNotCrossSite) {
  const auto a = access();
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://www.quorvane.com"}}, false},
      {{{"Referer", "https://evil.test/"}}, true},
      {{{"Referer", "https://www.quorvane.com/"}}, false},
      {{{"Origin", "null"}}, true},
  };
  for (const auto& [headers, refused] : cases) EXPECT_EQ(a.refusesEffectfulGet(request(headers)), refused);
}

TEST(DashboardAccess, NetworkLogUpgradesFromForeignPagesAreRefused) {
  const auto a = access();
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{}, false},
      {{{"Origin", "http://localhost:45454"}}, false},
      {{{"Origin", "http://127.0.0.1:45454"}}, false},
      {{{"Origin", "http://[::1]:45454"}}, false},
      {{{"Origin", "https://live.quorvane.com"}}, false},
      {{{"Origin", "https://evil.test"}}, true},
      {{{"Origin", "http://127.0.0.1:8080"}}, true},
      {{{"Origin", "null"}}, true},
  };
  for (const auto& [headers, refused] : cases) EXPECT_EQ(a.refusesUpgradeOrigin(request(headers)), refused);
}

// A request names its origin at most once: with two, whichever comes first
// and even when both are the dashboard's own, it is no trusted sender at all.
TEST(DashboardAccess, ARequestThatNamesTwoOriginsIsNoTrustedSender) {
  const auto a = access();
  const std::pair<const char*, const char*> pairs[] = {
      {"http://localhost:45454", "https://evil.test"},
      {"https://evil.test", "http://localhost:45454"},
      {"http://localhost:45454", "http://localhost:45454"},
      {"https://www.quorvane.com", "https://evil.test"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(first) + " + " + second);
    for (const auto method : {http::verb::get, http::verb::post}) {
      // "same-origin" alone would let the GET through, as the test of effectful GETs shows, so the
      // refusals below can only come from the doubled Origin.
      auto r = request({{"Origin", first}, {"Sec-Fetch-Site", "same-origin"}}, method);
      r.insert(http::field::origin, second);
      EXPECT_FALSE(a.isTrustedWriter(r));
      EXPECT_FALSE(a.isOwnPage(r));
      // callerOrigin gives nothing for two origins, just as for none, but the outcome must differ:
      // a request without headers passes this check and the next one, while a doubled Origin has
      // to fail both. An empty caller is therefore not enough to decide on.
      EXPECT_TRUE(a.refusesEffectfulGet(r));
      EXPECT_TRUE(a.refusesUpgradeOrigin(r));
      EXPECT_EQ(DashboardAccess::callerOrigin(r), std::nullopt);
      EXPECT_EQ(a.allowOrigin(r), "localhost:45454");
    }
  }
}

}  // namespace
}  // namespace qv::dashboard
