/*
 * Pins the address that buildRepeaterUrl makes by comparing it with literal strings, so that
 * segment order, port, encoding and query are fixed. The tests fill a RepeaterConfig, a
 * RunIdentity and a SessionFacts, pass them in with a protocol, host and key, and check the text,
 * target, host or port that comes back. One test hands the result on to fallbackPostPath, which
 * shortens its target.
 */
#include <gtest/gtest.h>

#include "records/RunIdentity.hpp"
#include "tunnel/RepeaterUrl.hpp"

namespace qv {
namespace {

TEST(RepeaterUrl, Form) {
  RepeaterConfig rc;
  const std::string key = "abcDEF123-my-tunnel";
  rc.webSocketPorts = {{RepeaterProtocol::Wss, 8443},
                       {RepeaterProtocol::Https, 8443},
                       {RepeaterProtocol::Ws, 8080},
                       {RepeaterProtocol::Http, 8080}};
  RunIdentity g;
  SessionFacts f;
  g.appVersion = 8.9;
  g.browserVersion = "10.22.1";
  f.userId = 4711;

  struct Case {
    RepeaterProtocol protocol;
    bool reconnect;
    std::string want;
  } cases[] = {
      {RepeaterProtocol::Wss, false,
       "wss://rep1.example:8443/wss/abcDEF123-my-tunnel/8.9/10.22.1/4711?reconnect=false"},
      {RepeaterProtocol::Ws, true, "ws://rep1.example:8080/ws/abcDEF123-my-tunnel/8.9/10.22.1/4711?reconnect=true"},
      {RepeaterProtocol::Https, false,
       "https://rep1.example:8443/https/abcDEF123-my-tunnel/8.9/10.22.1/4711?reconnect=false"},
      {RepeaterProtocol::Http, false,
       "http://rep1.example:8080/http/abcDEF123-my-tunnel/8.9/10.22.1/4711?reconnect=false"},
  };
  for (const auto& c : cases) {
    auto url = buildRepeaterUrl(c.protocol, "rep1.example", rc, key, g, f, c.reconnect);
    EXPECT_EQ(url.text, c.want);
    // Searching from past the scheme's slashes finds the one that ends host and port, index 22 in
    // the Ws case, so target must be path plus query.
    EXPECT_EQ(url.target, c.want.substr(c.want.find('/', c.want.find("//") + 2)));
    EXPECT_EQ(url.host, "rep1.example");
  }
}

TEST(RepeaterUrl, ValuesReadAtTheAttempt) {
  RepeaterConfig rc;
  const std::string key = "k";
  RunIdentity g;
  SessionFacts f;
  // Before an allocation: standard ports, no user id yet.
  auto before = buildRepeaterUrl(RepeaterProtocol::Wss, "r", rc, key, g, f, false);
  EXPECT_EQ(before.port, 443);
  // Unset values become the word undefined, which keeps the path at five segments, and a standard
  // port is still written out.
  EXPECT_EQ(before.text, "wss://r:443/wss/k/undefined/undefined/undefined?reconnect=false");
  EXPECT_EQ(buildRepeaterUrl(RepeaterProtocol::Ws, "r", rc, key, g, f, false).port, 80);
  // g and f change in place between calls, so the next address must show the new values; 9.0 is
  // written as 9.
  g.appVersion = 9.0;
  g.browserVersion = "10.22.1";
  f.userId = "u-42";
  EXPECT_EQ(buildRepeaterUrl(RepeaterProtocol::Ws, "r", rc, key, g, f, false).target,
            "/ws/k/9/10.22.1/u-42?reconnect=false");
  // An IPv6 host needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(buildRepeaterUrl(RepeaterProtocol::Ws, "::1", rc, key, g, f, false).text,
            "ws://[::1]:80/ws/k/9/10.22.1/u-42?reconnect=false");
}

TEST(RepeaterUrl, SegmentsThatWouldBreakTheUrlAreEncoded) {
  RunIdentity g;
  SessionFacts f;
  g.appVersion = 8.9;
  g.browserVersion = "10.22.1";
  f.userId = 1;
  struct Case {
    std::string key;
    // Letters, digits and - . _ ~ pass unchanged; the other characters here become a percent sign
    // and two hex digits per UTF-8 byte, so the two-byte é gives %C3%A9.
    std::string segment;
  } cases[] = {
      {"plainKEY09", "plainKEY09"},
      {"key-with_local.id~1", "key-with_local.id~1"},
      {"a#b", "a%23b"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"50%", "50%25"},
      {"sp ace", "sp%20ace"},
      {"caf\u00e9", "caf%C3%A9"},
  };
  for (const auto& c : cases) {
    RepeaterConfig rc;
    const std::string& key = c.key;
    EXPECT_EQ(buildRepeaterUrl(RepeaterProtocol::Ws, "r", rc, key, g, f, false).target,
              "/ws/" + c.segment + "/8.9/10.22.1/1?reconnect=false")
        << c.key;
  }
}

// The fallback posts to the attempt's address without the runtime version,
// the user id and the query.
TEST(RepeaterUrl, TheFallbackPostsToTheAddressWithoutItsLastTwoSegments) {
  RunIdentity g;
  SessionFacts f;
  g.appVersion = 8.9;
  g.browserVersion = "10.22.1";
  f.userId = 77;
  RepeaterConfig rc;
  const std::string key = "k/ey";
  // The key's slash stays encoded: /https/k%2Fey/8.9/10.22.1/77?reconnect=true loses its query and
  // two segments.
  EXPECT_EQ(fallbackPostPath(buildRepeaterUrl(RepeaterProtocol::Https, "r", rc, key, g, f, true)), "/https/k%2Fey/8.9");
  EXPECT_EQ(fallbackPostPath(buildRepeaterUrl(RepeaterProtocol::Http, "r", rc, key, g, f, false)), "/http/k%2Fey/8.9");
}

}  // namespace
}  // namespace qv
