// The session's books of the repeater pool: counting open connections,
// reporting the first and the last, asking once per allocation for further
// repeaters; applying an allocation; forwarding specific hosts.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "../support/TestHttpServer.hpp"
#include "TestSession.hpp"
#include "logging/QvRequests.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// Drives a QvConnectionManager through its public calls and reads the effects from the records,
// the log lines and the reports collected by a recorder. Session puts a TestContext, a local HTTP
// server and a TestSession together and exposes parts of them by reference, so a value read after
// a call is the current one. The counting tests call onRepeaterConnection and
// onRepeaterDisconnection directly. The allocation tests hand JSON to getQvHostPortComplete, which
// gives back an error or nothing. Tests that depend on the service run t.io until the request or
// the answer has arrived.
const std::vector<RepeaterProtocol> ALL_PROTOCOLS{DEFAULT_PROTOCOL_SEQUENCE.begin(), DEFAULT_PROTOCOL_SEQUENCE.end()};

// A session whose service refuses every request with 500, so that reset
// requests are sent and recorded but change nothing.
struct Session {
  // Has to stay the first member: the server and the TestSession are built from it, and members
  // are built in the order they are declared and destroyed in reverse.
  test::TestContext t;
  test::TestHttpServer service{t.io, [](const test::Request&) { return test::answer(500, "{}"); }};
  test::TestSession parts{t};
  // This and the references below point into parts, so they have to come after it.
  QvConnectionManager& session = parts.session;
  test::SessionRecorder& peers = parts.peers;
  const int& minimum = peers.minimum;
  const int& complete = peers.complete;
  const std::vector<std::pair<double, bool>>& analytics = peers.analytics;

  // repeaters is the number of addresses, the total that open connections are measured against.
  // The addresses are equal, since only their number matters to the counting tests.
  explicit Session(size_t repeaters, const std::string& lti = "L1") {
    t.env.loadEnv(t.repeaterConfig, t.identity);
    // The server member is already built when this body runs, so its port is known. Set after
    // loadEnv, which is given the same record.
    t.repeaterConfig.qvHost = "127.0.0.1:" + std::to_string(service.port());
    // resets() and logged() work on log lines, so the log is made verbose.
    t.cmd.commandConfigs.verboseLogging = true;
    t.repeaterConfig.repeaterAddress = std::vector<std::string>(repeaters, "r.test");
    t.sessionFacts.ltiId = lti;
  }

  // Counts resets by their log line, not by the requests that reached the server, so the result
  // can be read at once without running t.io.
  int resets() const {
    int n = 0;
    for (const auto& line : t.texts())
      if (line.find("Resetting connection for") != std::string::npos) ++n;
    return n;
  }
  // Compares whole lines, unlike resets(), which looks for a part of a line.
  bool logged(const std::string& text) const {
    for (const auto& line : t.texts())
      if (line == text) return true;
    return false;
  }
};

TEST(SessionBooks, FirstAndLastOpenConnectionsAreReportedEachTimeTheCountClimbsBack) {
  Session three(3);
  three.session.onRepeaterConnection();
  EXPECT_EQ(three.minimum, 1);
  three.session.onRepeaterConnection();
  three.session.onRepeaterConnection();
  // The count went 1, 2, 3. The minimum was reported at 1 and not again, the completion when the
  // count met the three addresses.
  EXPECT_EQ(three.complete, 1);
  EXPECT_EQ(three.minimum, 1);
  // The count falls to 2 and climbs back to 3, which reports the completion a second time.
  three.session.onRepeaterDisconnection();
  three.session.onRepeaterConnection();
  EXPECT_EQ(three.complete, 2);

  // A single repeater reports its completion only.
  Session one(1);
  one.session.onRepeaterConnection();
  EXPECT_EQ(one.complete, 1);
  EXPECT_EQ(one.minimum, 0);
}

TEST(SessionBooks, TooManyLossesAskOncePerAllocationForFurtherRepeaters) {
  struct Case {
    size_t repeaters;
    int resetAfterLosses;  // the loss that brings the share to 0.4 or below
  };
  // With 3 repeaters the first loss leaves 2/3 and the second 1/3, which is below 0.4. With 5 the
  // third loss leaves 2/5, exactly 0.4, so the bound itself already asks. A single repeater falls
  // straight to 0.
  for (const Case c : {Case{3, 2}, Case{5, 3}, Case{1, 1}}) {
    Session s(c.repeaters);
    for (size_t i = 0; i < c.repeaters; ++i) s.session.onRepeaterConnection();
    for (int loss = 1; loss <= static_cast<int>(c.repeaters); ++loss) {
      s.session.onRepeaterDisconnection();
      // Once the bound is reached the number stays at 1 through the remaining losses, as the
      // allocation has not changed.
      EXPECT_EQ(s.resets(), loss >= c.resetAfterLosses ? 1 : 0) << c.repeaters << " repeaters, loss " << loss;
    }
    EXPECT_TRUE(s.logged("0 repeaters connected out of " + std::to_string(c.repeaters)));
    // The count never goes below nothing.
    s.session.onRepeaterDisconnection();
    EXPECT_EQ(s.session.connectionProgress, 0);
    // The request is sent asynchronously, so t.io has to run until the server has seen it. The
    // assertion also guards the access to the first request below.
    ASSERT_TRUE(test::runUntil(s.t.io, [&] { return !s.service.requests().empty(); }));
    const auto& reset = s.service.requests()[0];
    EXPECT_EQ(reset.target(), "/proxy/port");
    // A reset uses the same path as an allocation request and is told apart by this member.
    EXPECT_EQ(nlohmann::json::parse(reset.body())["resetConnection"], true);
  }

  // A new allocation (another tunnel id) may ask again.
  Session s(1, "L1");
  s.session.onRepeaterConnection();
  s.session.onRepeaterDisconnection();
  // The changed id is what permits the second reset. The connection after it brings the count back
  // to 1, so that there is something to lose again.
  s.t.sessionFacts.ltiId = "L2";
  s.session.onRepeaterConnection();
  s.session.onRepeaterDisconnection();
  EXPECT_EQ(s.resets(), 2);
}

TEST(SessionBooks, WebSocketsWorkingStopTheFallbackToHttp) {
  Session s(1);
  // Notes Ws as the protocol tried last, so the connection reported next counts as one made over a
  // WebSocket.
  s.session.pool().latestProtocol().attempted(1, RepeaterProtocol::Ws);
  s.session.onRepeaterConnection();
  // Both WebSocket protocols stay, though only Ws was tried, and the HTTP ones are dropped from
  // the order.
  EXPECT_EQ(s.t.repeaterConfig.protocolSequence,
            (std::vector<RepeaterProtocol>{RepeaterProtocol::Wss, RepeaterProtocol::Ws}));
  EXPECT_TRUE(s.logged("Connecting to Quorvane using WebSocket protocol..."));

  Session http(1);
  http.session.pool().latestProtocol().attempted(2, RepeaterProtocol::Https);
  http.session.onRepeaterConnection();
  // A success over HTTP leaves the order whole, WebSockets included.
  EXPECT_EQ(http.t.repeaterConfig.protocolSequence, ALL_PROTOCOLS);
  EXPECT_TRUE(http.logged("Connecting to Quorvane using HTTP(S) protocol..."));
}

TEST(SessionBooks, AnAllocationIsAppliedStepByStepUntilARequiredPartIsMissing) {
  Session s(0);
  // Set by hand to a value other than 0, so that a reset of the count would show.
  s.session.connectionProgress = 2;
  // The answer has no port, which is the required part missing here. Its wsPort is a string and is
  // still read as the number 8080.
  auto error = s.session.getQvHostPortComplete({{"tunnelHostServers", ordered_json::array()},
                                                {"backupRepeaters", ordered_json::array()},
                                                {"wsPort", "8080"},
                                                {"name", "acct"},
                                                {"protocolSequence", {"ws"}}});
  ASSERT_TRUE(error.has_value());
  // The steps before the missing port stay done; the count is left alone.
  const auto& rc = s.t.repeaterConfig;
  // wsPort serves Ws and Http alike; without a wssPort in the answer, Wss and Https have 443.
  EXPECT_EQ(rc.webSocketPorts, (std::map<RepeaterProtocol, int>{{RepeaterProtocol::Http, 8080},
                                                                {RepeaterProtocol::Https, 443},
                                                                {RepeaterProtocol::Ws, 8080},
                                                                {RepeaterProtocol::Wss, 443}}));
  EXPECT_EQ(rc.protocolSequence, std::vector<RepeaterProtocol>{RepeaterProtocol::Ws});
  // The server name is made of the allocation's name, "acct", and a fixed domain.
  EXPECT_EQ(rc.localFolderServer, "acct.quorvane.com");
  EXPECT_EQ(rc.clientUserName, "acct");
  EXPECT_EQ(s.session.connectionProgress, 2);

  // This time the port is there but backupRepeaters is not. The error comes back with no
  // connection in the pool, although a server is named.
  auto missingList = s.session.getQvHostPortComplete({{"port", 1}, {"tunnelHostServers", {"r.test"}}});
  EXPECT_TRUE(missingList.has_value());
  EXPECT_TRUE(s.session.pool().repeaterConnections.empty());

  // Empty lists count as present, so this allocation is complete and no error is returned.
  EXPECT_FALSE(s.session.getQvHostPortComplete({{"port", 1},
                                                {"tunnelHostServers", ordered_json::array()},
                                                {"backupRepeaters", ordered_json::array()},
                                                {"lti_id", 9},
                                                {"custom_socket_timeout", 30}}));
  // The id is kept as the number it was sent as; the fixture puts a string in the same field.
  EXPECT_EQ(s.t.sessionFacts.ltiId, 9);
  EXPECT_EQ(s.t.sessionFacts.SOCKET_TIMEOUT, 30);
  // The answer names neither a group nor a session: the group is 0, and the session id has 36
  // characters, the length of a UUID written as text.
  EXPECT_EQ(s.t.sessionFacts.groupId, 0);
  EXPECT_EQ(s.t.sessionFacts.uniqueSessionId.value_or("").size(), 36u);
  // The order with Ws alone, left by the first call, does not outlive an allocation that names no
  // order.
  EXPECT_EQ(rc.protocolSequence, ALL_PROTOCOLS);
}

// The allocation's transport order is read once into protocols: names with
// no transport behind them are passed over, and an order naming none is the
// default one. New connections start again at its first protocol.
TEST(SessionBooks, TheAllocationsTransportOrderKeepsTheProtocolsItKnows) {
  using P = RepeaterProtocol;
  // The names are plain JSON so that a case can hold something other than a list of strings.
  struct Case {
    ordered_json names;
    std::vector<P> order;
  };
  // "quic" is skipped and its neighbours keep their order. Names are matched by exact case, so
  // "WSS" and "Ws" name nothing. A number in the list, or a string in place of the list, gives the
  // default order even though "ws" is there.
  const std::vector<Case> cases{
      {{"ws", "http"}, {P::Ws, P::Http}}, {{"https", "quic", "wss"}, {P::Https, P::Wss}},
      {{"WSS", "Ws"}, ALL_PROTOCOLS},     {ordered_json::array(), ALL_PROTOCOLS},
      {{"ws", 1}, ALL_PROTOCOLS},         {"ws", ALL_PROTOCOLS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.dump());
    Session s(0);
    // Records an attempt beforehand, so that the index of 0 checked below has to come from
    // applying the allocation.
    s.session.pool().latestProtocol().attempted(2, P::Https);
    EXPECT_FALSE(s.session.getQvHostPortComplete({{"port", 1},
                                                  {"tunnelHostServers", ordered_json::array()},
                                                  {"backupRepeaters", ordered_json::array()},
                                                  {"protocolSequence", c.names}}));
    EXPECT_EQ(s.t.repeaterConfig.protocolSequence, c.order);
    EXPECT_EQ(s.session.pool().latestProtocol().index(), 0u);
  }
}

TEST(SessionBooks, NumbersOfTheAllocationOutsideTheirBoundsFallBackToTheDefaults) {
  struct Case {
    const char* member;
    ordered_json value;
    bool warned;
  };
  // Covers numbers too large for an int, negative ones, a port above 65535 given as text, and a
  // timeout below one. The last value is the largest unsigned 64-bit number, which would turn into
  // -1 if it were cast to a signed type.
  const std::vector<Case> cases{
      {"wsPort", 4.9e79, true},
      {"wssPort", -1, true},
      {"wsPort", "70000", true},
      {"max_parse_length", 1e300, true},
      {"max_parse_length", -5, true},
      {"custom_socket_timeout", 1e300, true},
      {"custom_socket_timeout", -100, true},
      {"custom_socket_timeout", 0.5, true},
      {"custom_socket_timeout", 18446744073709551615ull, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
    Session s(0);
    s.t.sessionFacts.SOCKET_TIMEOUT = 5;  // from an earlier allocation
    ordered_json a{
        {"port", 1}, {"tunnelHostServers", ordered_json::array()}, {"backupRepeaters", ordered_json::array()}};
    a[c.member] = c.value;
    EXPECT_FALSE(s.session.getQvHostPortComplete(a));
    const auto& g = s.t.sessionFacts;
    // The bad port leaves no trace: a refused wsPort gives 80 for Ws and Http, a refused wssPort
    // 443 for Wss and Https.
    EXPECT_EQ(s.t.repeaterConfig.webSocketPorts, (std::map<RepeaterProtocol, int>{{RepeaterProtocol::Http, 80},
                                                                                  {RepeaterProtocol::Https, 443},
                                                                                  {RepeaterProtocol::Ws, 80},
                                                                                  {RepeaterProtocol::Wss, 443}}));
    EXPECT_EQ(g.MAX_PARSE_LENGTH, SessionFacts::DEFAULT_MAX_PARSE_LENGTH);
    // A timeout that is present but unusable is replaced by the default, not by the earlier 5. If
    // the answer has no timeout, the 5 stays.
    EXPECT_EQ(g.SOCKET_TIMEOUT,
              std::string(c.member) == "custom_socket_timeout" ? SessionFacts::DEFAULT_SOCKET_TIMEOUT : 5);
    bool warned = false;
    // The warning names the member, so the search also shows that the right one was complained
    // about.
    for (const auto& line : s.t.texts())
      warned = warned || line.find("The service's " + std::string(c.member)) != std::string::npos;
    EXPECT_EQ(warned, c.warned);
  }
  // Within the bounds they are taken as they are.
  Session s(0);
  // 8443.0 is a floating-point number with a whole value and is accepted as the port 8443.
  EXPECT_FALSE(s.session.getQvHostPortComplete({{"port", 1},
                                                {"tunnelHostServers", ordered_json::array()},
                                                {"backupRepeaters", ordered_json::array()},
                                                {"wssPort", 8443.0},
                                                {"max_parse_length", 100},
                                                {"custom_socket_timeout", 86400}}));
  EXPECT_EQ(s.t.repeaterConfig.webSocketPorts.at(RepeaterProtocol::Wss), 8443);
  EXPECT_EQ(s.t.sessionFacts.MAX_PARSE_LENGTH, 100);
  EXPECT_EQ(s.t.sessionFacts.SOCKET_TIMEOUT, 86400);
}

TEST(SessionBooks, TheServiceCannotStartMoreProcessesThanTheLimit) {
  // The first text is pasted into the JSON answer as it stands; the second number is what remains
  // after the limit of 3.
  for (const auto& [asked, started] : {std::pair{"1000000", 3}, {"3", 3}, {"2", 2}}) {
    Session s(0);
    s.t.settings.maxForkProcesses = 3;
    // The handler keeps its own string copy of the number for as long as the server lives.
    test::TestHttpServer service{s.t.io, [asked = std::string(asked)](const test::Request&) {
                                   return test::answer(200, R"({"forks":)" + asked + "}");
                                 }};
    // Points the session at this server instead of the fixture's, which would answer 500. It has
    // to happen before the request below.
    s.t.repeaterConfig.qvHost = "127.0.0.1:" + std::to_string(service.port());
    const std::optional<int>& forks = s.peers.forks;
    bool done = false;
    s.session.getForksToRunFromRails([&] { done = true; }, nullptr);
    // run_one_for returns 0 if no handler ran within ten seconds or no work is left, so a lost
    // answer ends in the failed assertion below and not in an endless loop.
    while (!done && s.t.io.run_one_for(std::chrono::seconds(10))) {
    }
    ASSERT_TRUE(done);
    // The capped number has to reach both the recorder and the session's facts.
    EXPECT_EQ(forks, started) << asked;
    EXPECT_EQ(s.t.sessionFacts.forksCount, started);
    bool warned = false;
    for (const auto& line : s.t.texts())
      warned = warned || line.find("The service asks for 1000000 processes; 3 are started.") != std::string::npos;
    // Asking for exactly the limit is no excess, so only the first case warns.
    EXPECT_EQ(warned, std::string(asked) == "1000000");
  }
}

TEST(SessionBooks, PeriodicAnalyticsStartOnceWithTheAllocationsInterval) {
  struct Case {
    ordered_json interval;  // null: not in the answer
    std::optional<double> started;
  };
  // An interval that is absent or 604800 starts nothing. Zero, an explicit null and a negative
  // number start with 300, and 120 is taken as it is.
  const std::vector<Case> cases{{nullptr, std::nullopt}, {604800, std::nullopt}, {0, 300.0},
                                {"null", 300.0},         {120, 120.0},           {-1e300, 300.0}};
  for (const auto& c : cases) {
    Session s(0);
    ordered_json a{{"port", 1},
                   {"tunnelHostServers", ordered_json::array()},
                   {"backupRepeaters", ordered_json::array()},
                   {"send_analytic_init", true}};
    // A JSON null in the table already means that the member is left out, so the text "null"
    // stands for a member that is present with the value null.
    if (c.interval == "null")
      a["analytic_interval_time"] = nullptr;
    else if (!c.interval.is_null())
      a["analytic_interval_time"] = c.interval;
    EXPECT_FALSE(s.session.getQvHostPortComplete(a));
    // The same answer is applied twice on purpose: one start must be recorded, not two.
    EXPECT_FALSE(s.session.getQvHostPortComplete(a));
    // send_analytic_init alone is not enough here; without a usable interval nothing may have been
    // recorded by either call.
    if (!c.started) {
      EXPECT_TRUE(s.analytics.empty()) << c.interval;
      continue;
    }
    ASSERT_EQ(s.analytics.size(), 1u) << c.interval;
    EXPECT_EQ(s.analytics[0], std::make_pair(*c.started, true)) << c.interval;
  }
}

TEST(SessionBooks, SpecificHostsAreForwardedOnBothWebPorts) {
  Session s(0);
  auto& hosts = s.t.repeaterConfig.localHosts;
  // known.test already has its entry for 443, so only the one for port 80 may be added for it.
  hosts = {{"*", "*", "0"}, {"known.test", "443", "0"}};
  // Only the host is taken from the URL: its scheme, the port 8443 and the path play no part, and
  // the host gets entries for 80 and 443.
  s.session.setupSpecificHosts(std::vector<std::string>{"https://app.test:8443/path?q=1", "known.test"});
  // Names the same host under another scheme. Both of its entries exist by now, so the list does
  // not grow.
  s.session.setupSpecificHosts(std::vector<std::string>{"http://app.test"});
  std::vector<std::string> flat;
  for (const auto& h : hosts) flat.push_back(h.host + ":" + h.port + ":" + h.ssl);
  EXPECT_EQ(flat, (std::vector<std::string>{"*:*:0", "known.test:443:0", "app.test:80:0", "app.test:443:0",
                                            "known.test:80:0"}));
  EXPECT_TRUE(s.t.repeaterConfig.forwardSpecificHosts.value_or(false));
  // Passing no list clears the setting but removes none of the five hosts already entered.
  s.session.setupSpecificHosts(std::nullopt);
  EXPECT_FALSE(s.t.repeaterConfig.forwardSpecificHosts.has_value());
  EXPECT_EQ(hosts.size(), 5u);
}

}  // namespace
}  // namespace qv
