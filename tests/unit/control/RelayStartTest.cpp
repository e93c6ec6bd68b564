// What a page's request to start the port relay may hold.

#include <gtest/gtest.h>

#include "control/TurnTunnelBinary.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Checks the two steps that turn a page's request into a relay: parseRelayStart reads port and
// time-out from the JSON body, and relayWebSocketOptions splits a WebSocket address into its
// parts. Both return an empty optional for input they cannot use, so each table pairs accepted
// rows with refused ones. The tests call the functions directly and open no connection.
TEST(RelayStart, TheBodyNamesTheWebSocketThePortAndTheTimeOut) {
  struct Case {
    const char* name;
    json body;
    // nullopt means the body as a whole has to be refused.
    std::optional<uint16_t> port;
    // The time-out expected when the body gives none, an empty text or 0.
    long long timeoutMs = 30000;
  };
  // Numbers may come as JSON numbers or as text, even "1e-3". Time-outs are rounded up to whole
  // milliseconds: 1500.25 gives 1501 and 0.5 gives 1. Ports get no such leniency, so 0, 70000 and
  // "http" refuse the body.
  const std::vector<Case> cases{
      {"a number port", {{"wsPath", "ws://h/x"}, {"port", 5000}}, 5000},
      {"a text port", {{"wsPath", "ws://h/x"}, {"port", "5001"}}, 5001},
      {"a time-out", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", 1500}}, 5000, 1500},
      {"a time-out as text", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", "2500"}}, 5000, 2500},
      {"a time-out of 0", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", 0}}, 5000},
      // Below a millisecond is no time-out of 0 ms, which would end the relay as idle at once.
      {"a time-out below a millisecond", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", "1e-3"}}, 5000, 1},
      {"half a millisecond", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", 0.5}}, 5000, 1},
      {"a fraction is rounded up", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", 1500.25}}, 5000, 1501},
      {"an empty time-out", {{"wsPath", "ws://h/x"}, {"port", 5000}, {"timeout", ""}}, 5000},
      {"the other members change nothing",
       {{"wsPath", "ws://h/x"}, {"port", 5000}, {"user_id", 1}, {"pellam_session_id", "s"}, {"log_server_url", "u"}},
       5000},
      {"no wsPath", {{"port", 5000}}, std::nullopt},
      {"an empty wsPath", {{"wsPath", ""}, {"port", 5000}}, std::nullopt},
      {"no port", {{"wsPath", "ws://h/x"}}, std::nullopt},
      {"an empty port", {{"wsPath", "ws://h/x"}, {"port", ""}}, std::nullopt},
      {"port 0", {{"wsPath", "ws://h/x"}, {"port", 0}}, std::nullopt},
      {"a port too large", {{"wsPath", "ws://h/x"}, {"port", 70000}}, std::nullopt},
      {"a port that is a word", {{"wsPath", "ws://h/x"}, {"port", "http"}}, std::nullopt},
      {"no object", json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto start = parseRelayStart(c.body);
    // ASSERT, since the lines below read both optionals; after it, either both hold a value or
    // neither does.
    ASSERT_EQ(start.has_value(), c.port.has_value()) << c.name;
    if (!start) continue;
    EXPECT_EQ(start->port, *c.port) << c.name;
    EXPECT_EQ(start->timeout.count(), c.timeoutMs) << c.name;
  }
}

TEST(RelayStart, WebSocketAddresses) {
  struct Case {
    const char* url;
    bool usable;
    // This and the members below stay at their defaults in refused rows, where they are not
    // compared.
    bool tls = false;
    std::string host{};
    uint16_t port = 0;
    std::string target{};
  };
  const std::vector<Case> cases{
      {"ws://relay.test/tunnel?session=1&x=%20", true, false, "relay.test", 80, "/tunnel?session=1&x=%20"},
      {"wss://relay.test:8443", true, true, "relay.test", 8443, "/"},
      {"ws://[::1]:9000/a", true, false, "::1", 9000, "/a"},
      {"http://relay.test/", false},
      {"ws:///nohost", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    const auto o = relayWebSocketOptions(c.url);
    ASSERT_EQ(o.has_value(), c.usable) << c.url;
    if (!o) continue;
    EXPECT_EQ(o->tls, c.tls) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace qv
