// The repeater connection's state machine over a scripted transport: the
// protocol advance shared between connections, the retry count, writes
// while not open, send failures, what a closed connection refuses to do, and
// pings by each connection's own protocol.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../support/ScriptedChannel.hpp"
#include "../support/StubStreams.hpp"
#include "../support/TunnelRecorder.hpp"
#include "logging/ProcessRecords.hpp"
#include "net/ConnectErrors.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

using test::ScriptedChannel;

class RepeaterConnectionTest : public ::testing::Test, protected ProcessRecords {
 protected:
  RepeaterConnectionTest() {
    log.sink = [](int, std::string_view) {};
    identity.appVersion = 8.9;
    pool = std::make_unique<RepeaterPool>(io, RepeaterPoolOptions::from(settings), repeaterConfig, key, identity,
                                          switches, sessionFacts, tunnelFacts, log, streams, tunnel.peers());
    // Longer than the 100 ms clean-up check, as the real interval is.
    pool->reconnectInterval = std::chrono::milliseconds(200);
    pool->makeTransport = [this](const RepeaterUrl& url) {
      auto t = std::make_shared<ScriptedChannel>(url);
      transports.push_back(t);
      return t;
    };
  }

  std::shared_ptr<QvRepeaterConnection> connection(const std::string& host = "r1", bool backup = false) {
    return pool->makeConnection(host, backup);
  }

  // Runs the loop until `done` holds, at most 5 s.
  void runUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }

  void runFor(std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
  }

  const AccessKey key;
  test::StubStreams streams;
  test::TunnelRecorder tunnel;
  std::unique_ptr<RepeaterPool> pool;
  std::vector<std::shared_ptr<ScriptedChannel>> transports;
  const int& opens = tunnel.opens;
};

TEST_F(RepeaterConnectionTest, AFailedAttemptAdvancesTheProtocolOnlyWhileTheSharedIndexIsItsOwn) {
  auto a = connection("a");
  auto b = connection("b");
  a->connect();
  EXPECT_EQ(pool->latestProtocol().protocol(), RepeaterProtocol::Wss);
  transports[0]->fail("refused");
  EXPECT_EQ(a->protocolName(), "ws");
  EXPECT_EQ(a->errorDetails(), std::vector<std::string>{"refused"});

  // b starts where the shared index stands ("wss"), a's next attempt moves it
  // to "ws"; b's failure then leaves b's protocol alone.
  b->connect();
  runUntil([&] { return transports.size() == 3; });
  EXPECT_EQ(transports[2]->url.protocol, RepeaterProtocol::Ws);
  EXPECT_EQ(pool->latestProtocol().index(), 1u);
  transports[1]->fail("refused too");
  EXPECT_EQ(b->protocolName(), "wss");
  EXPECT_TRUE(b->errorDetails().empty());
  // The same message is recorded once.
  transports[2]->fail("refused");
  EXPECT_EQ(a->errorDetails(), std::vector<std::string>{"refused"});
  EXPECT_EQ(a->protocolName(), "https");
  a->close();
  b->close();
}

TEST_F(RepeaterConnectionTest, AMessageResetsARetryCountAboveOne) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
  auto c = connection();
  c->connect();
  // Two failed retries, then an open on the third attempt.
  transports[0]->fail("x");
  runUntil([&] { return transports.size() == 2 && transports[1]->started; });
  transports[1]->fail("x");
  runUntil([&] { return transports.size() == 3 && transports[2]->started; });
  transports[2]->open();
  EXPECT_EQ(c->retryCount(), 2);
  EXPECT_EQ(opens, 1);
  c->onmessage = [](std::span<const uint8_t>) {};
  transports[2]->message({0, 0, 0, 5, 0, 3});
  EXPECT_EQ(c->retryCount(), 0);
  c->close();
}

TEST_F(RepeaterConnectionTest, WritesGoOutOnlyWhileOpen) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
  auto c = connection("r", true);
  c->write(5, CODE_DATA, std::string_view("before"));  // no transport yet
  c->connect();
  c->write(5, CODE_DATA, std::string_view("connecting"));
  transports[0]->open();
  c->write(1, CODE_PING);
  c->write(4294967295u, CODE_DATA, std::string_view("x"));
  ASSERT_EQ(transports[0]->sent.size(), 2u);
  // A backup repeater's ping carries the backup code.
  EXPECT_EQ(transports[0]->sent[0], (std::vector<uint8_t>{0, 0, 0, 1, 0, 7}));
  EXPECT_EQ(transports[0]->sent[1], (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 3, 'x'}));

  std::vector<RepeaterConnectionError> errors;
  c->onerror = [&](const RepeaterConnectionError& e) { errors.push_back(e); };
  transports[0]->sendFails(transports[0]->sent[0]);
  transports[0]->sendFails(transports[0]->sent[1]);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].reason, RepeaterConnectionError::Reason::Ping);
  EXPECT_EQ(errors[1].reason, RepeaterConnectionError::Reason::Write);

  c->close();
  c->write(5, CODE_DATA, std::string_view("closed"));
  EXPECT_EQ(transports[0]->sent.size(), 2u);
}

TEST_F(RepeaterConnectionTest, AClosedConnectionCannotBeRevived) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
  auto c = connection();
  c->connect();
  transports[0]->open();
  c->close();
  runUntil([&] { return c->state() == QvRepeaterConnection::State::Closed; });
  c->forceReconnect();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(transports.size(), 1u);
}

TEST_F(RepeaterConnectionTest, CloseCancelsAReconnectAlreadyUnderWay) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
  auto c = connection();
  c->connect();
  transports[0]->open();
  c->forceReconnect();  // cleaning up, reconnect to follow
  c->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transports.size(), 1u);

  // Nor does a reconnect requested while a close cleans up revive it.
  auto d = connection();
  d->connect();
  transports[1]->open();
  d->close();
  d->forceReconnect();
  runUntil([&] { return d->state() == QvRepeaterConnection::State::Closed; });
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transports.size(), 2u);
}

TEST_F(RepeaterConnectionTest, ACloseSignalMayCloseTheConnectionThatDeliversIt) {
  // The close signal closes the manager's connection from inside that
  // connection's message callback.
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
  pool->utils.setUpNewQvRepeaterConnectionManager({"r"}, {false});
  auto& m = *pool->repeaterConnections[0];
  transports[0]->open();
  ASSERT_TRUE(m.isConnected());
  transports[0]->message({0, 0, 0, 11, 0, 0, 0, 0, 'b', 'y', 'e'});
  EXPECT_EQ(m.repeaterConnection, nullptr);
  EXPECT_FALSE(pool->isConnected());
  EXPECT_EQ(pool->utils.writeToConnectedRepeater(0, CODE_URL_FETCH), std::nullopt);
}

// Two repeaters on different protocols: each manager pings by the protocol
// its own connection opened on, whichever connection made the latest attempt.
TEST_F(RepeaterConnectionTest, EachManagerPingsByItsOwnConnectionsProtocol) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Ws, RepeaterProtocol::Http};
  pool->pingInterval = std::chrono::milliseconds(20);
  const std::vector<uint8_t> ping{0, 0, 0, 1, 0, 2};
  auto pings = [&](const std::shared_ptr<ScriptedChannel>& t) {
    return std::count(t->sent.begin(), t->sent.end(), ping);
  };
  pool->utils.setUpNewQvRepeaterConnectionManager({"a", "b"}, {false, false});
  auto& a = *pool->repeaterConnections[0];
  auto& b = *pool->repeaterConnections[1];
  ASSERT_EQ(transports.size(), 2u);

  // b falls back to HTTP: the latest attempt of any connection is now b's.
  transports[1]->fail("refused");
  runUntil([&] { return transports.size() == 3 && transports[2]->started; });
  EXPECT_EQ(transports[2]->url.protocol, RepeaterProtocol::Http);
  EXPECT_EQ(pool->latestProtocol().protocol(), RepeaterProtocol::Http);
  // a opens on WebSocket and is pinged all the same.
  transports[0]->open();
  runFor(std::chrono::milliseconds(100));
  EXPECT_GE(pings(transports[0]), 2);

  // a's repeater closes it; a reopens at once on WebSocket, so the latest
  // attempt is a WebSocket one when b's HTTP connection opens: b is not pinged.
  transports[0]->remoteClose();
  runUntil([&] { return transports.size() == 4 && transports[3]->started; });
  EXPECT_EQ(pool->latestProtocol().protocol(), RepeaterProtocol::Ws);
  transports[2]->open();
  transports[3]->open();
  runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(a.isConnected());
  EXPECT_TRUE(b.isConnected());
  EXPECT_EQ(b.repeaterConnection->protocolName(), "http");
  EXPECT_EQ(pings(transports[2]), 0);
  EXPECT_FALSE(b.lastPingSentTime);
  EXPECT_GE(pings(transports[3]), 2);
  ASSERT_TRUE(a.lastPingSentTime);
}

TEST_F(RepeaterConnectionTest, SignalTextsNestedTooDeeplyAreDroppedLikeInvalidJson) {
  std::vector<std::string> logged;
  log.sink = [&](int, std::string_view line) { logged.emplace_back(line); };
  const int& resets = tunnel.resets;
  pool->repeaterConnections.push_back(pool->makeManager("r1", false));
  auto signal = [&](uint32_t ref, const std::string& text) {
    std::vector<uint8_t> frame(SIGNAL_TEXT_OFFSET);
    writeFrameHeader(frame.data(), ref, 0);
    frame.insert(frame.end(), text.begin(), text.end());
    pool->gotTerminalData(0, frame);
  };
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  signal(CODE_RESET_CONNECTION, R"({"messageId":)" + deep + "}");
  signal(CODE_SOCKET_REF_INFO, R"({"refIds":)" + deep + "}");
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("Got error") != std::string::npos; }),
            2);
  signal(CODE_RESET_CONNECTION, R"({"messageId":[[1]]})");
  signal(CODE_RESET_CONNECTION, R"({"messageId":[[1]]})");
  EXPECT_EQ(resets, 1);
}

// The HTTP fallback reports a failed attempt as an error followed by a
// close: it is one failed attempt for the retry loop, and no connection was
// lost, since none had opened.
TEST_F(RepeaterConnectionTest, ACloseAfterAFailedAttemptIsNoLostConnection) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Http};
  const int& disconnects = tunnel.disconnects;
  auto c = connection();
  c->connect();
  transports[0]->fail("SSE Error");
  transports[0]->remoteClose();
  EXPECT_EQ(disconnects, 0);
  EXPECT_TRUE(pool->repeatersHealth.empty());
  // The next attempt is the retry loop's, and counted.
  runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(transports.size(), 1u);
  runUntil([&] { return transports.size() == 2 && transports[1]->started; });
  EXPECT_EQ(c->retryCount(), 1);
  // Once open, the same failure is a lost connection, reopened at once.
  transports[1]->open();
  transports[1]->fail("SSE Error");
  transports[1]->remoteClose();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(pool->repeatersHealth["r1"]["disconnects"], 1);
  c->close();
}

// A frame lost while the connection stays open (a ref's queue of the HTTP
// fallback) ends that ref in local forwarding; a frame lost with the
// connection (a WebSocket write) does not.
TEST_F(RepeaterConnectionTest, AFrameLostOnAnOpenConnectionEndsItsRef) {
  repeaterConfig.protocolSequence = {RepeaterProtocol::Http};
  std::vector<std::tuple<size_t, uint32_t, std::string>> ended;
  streams.onRefSendFailed = [&](size_t id, uint32_t ref, const boost::system::error_code& code) {
    ended.emplace_back(id, ref, net::errorCodeName(code));
  };
  pool->utils.setUpNewQvRepeaterConnectionManager({"a", "b"}, {false, false});
  transports[1]->open();
  transports[1]->sendFails({0, 0, 0, 9, 0, 3, 'x'}, true);
  transports[1]->sendFails({0, 0, 0, 10, 0, 3, 'y'}, false);
  transports[1]->sendFails({0, 0, 0, 1, 0, 2}, true);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], std::make_tuple(size_t{1}, uint32_t{9}, std::string("EPIPE")));
}

TEST(ResetKeys, DistinguishValuesLikeTheirJsonForms) {
  EXPECT_EQ(QvConnectionManagerUtils::resetKey({{"messageId", "5"}}), "\"5\"");
  EXPECT_EQ(QvConnectionManagerUtils::resetKey({{"messageId", 5}}), "5");
  EXPECT_EQ(QvConnectionManagerUtils::resetKey({{"other", 1}}), "undefined");
  EXPECT_EQ(QvConnectionManagerUtils::resetKey(nlohmann::json::array()), "undefined");
}

}  // namespace
}  // namespace qv
