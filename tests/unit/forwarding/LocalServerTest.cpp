// Local forwarding over a scripted repeater transport and real local sockets
// on loopback: what the dashboard and the counters see, what the tables keep
// across closes, how a disconnect or a dropped repeater id stops every live
// connection, the "Connection: close" warning, and back-pressure in both
// directions.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>

#include "../support/ScriptedChannel.hpp"
#include "../support/TunnelRecorder.hpp"
#include "forwarding/ProxyRequests.hpp"
#include "forwarding/QvLocalServer.hpp"
#include "logging/ProcessRecords.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test::ScriptedChannel;

struct Frame {
  uint32_t ref;
  uint16_t code;
  std::string payload;
};

// A local server on loopback: accepts, then hands each socket to `onAccept`.
class LocalTarget {
 public:
  explicit LocalTarget(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  // `receiveBuffer`: the accepted sockets' fixed receive buffer, so that a
  // target that reads nothing holds a known, small amount.
  LocalTarget(asio::io_context& io, int receiveBuffer) : acceptor(io) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::socket::receive_buffer_size(receiveBuffer));
    acceptor.bind(at);
    acceptor.listen();
    accept();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::function<void(std::shared_ptr<tcp::socket>)> onAccept;
  std::vector<std::shared_ptr<tcp::socket>> sockets;

 private:
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      sockets.push_back(sp);
      if (onAccept) onAccept(sp);
      accept();
    });
  }
  tcp::acceptor acceptor;
};

void echo(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf = nullptr) {
  if (!buf) buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(asio::buffer(*buf), [s, buf](const boost::system::error_code& ec, size_t n) {
    if (ec) return;
    asio::async_write(*s, asio::buffer(buf->data(), n), [s, buf](const boost::system::error_code& e, size_t) {
      if (!e) echo(s, buf);
    });
  });
}

std::vector<uint8_t> connectRequest(uint16_t port) {
  return {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

std::vector<uint8_t> connectRequest(std::string_view name, uint16_t port) {
  std::vector<uint8_t> r{5, 1, 0, 3, static_cast<uint8_t>(name.size())};
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}

// The process records are there for the repeater pool; local forwarding
// gets only its loop, its options, the logger and its hooks, which the
// fixture answers: it keeps what goes to the network log and the log
// collection, and has no PAC file.
class LocalServerTest : public ::testing::Test, protected ProcessRecords, private ForwardingHooks {
 protected:
  LocalServerTest() : server(io, forwardingOptions(), log, *this) {
    // QV_TEST_LOG=1 shows the debug lines while a test runs.
    const bool show = std::getenv("QV_TEST_LOG") != nullptr;
    log.sink = [this, show](int, std::string_view line) {
      logged.emplace_back(line);
      if (show) std::fwrite(line.data(), 1, line.size(), stderr);
    };
    log.debugLogging = show;
    repeaterConfig.protocolSequence = {RepeaterProtocol::Ws};
    pool = std::make_unique<RepeaterPool>(io, RepeaterPoolOptions::from(settings), repeaterConfig, key, identity,
                                          switches, sessionFacts, tunnelFacts, log, server, tunnel.peers());
    pool->makeTransport = [this](const RepeaterUrl&) {
      channel = std::make_shared<ScriptedChannel>();
      return channel;
    };
    pool->utils.setUpNewQvRepeaterConnectionManager({"r1"}, {false});
    channel->open();
  }

  ~LocalServerTest() override {
    server.closeSockets();
    pool->repeaterConnections.clear();
    io.run_for(std::chrono::milliseconds(20));
  }

  // The limit only matters when something is wrong; a loaded machine may be slow.
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done());
  }
  // Everything a local socket gets until its peer ends the stream.
  std::string readToEnd(tcp::socket& s) {
    std::string received;
    std::array<char, 65536> buf;
    bool ended = false;
    s.non_blocking(true);
    runUntil(
        [&] {
          boost::system::error_code ec;
          for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::eof) ended = true;
            if (ec) break;
            received.append(buf.data(), n);
          }
          return ended;
        },
        std::chrono::seconds(30));
    return received;
  }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  void fromRepeater(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
    channel->message(encodeFrame(ref, code, payload));
  }
  void fromRepeater(uint32_t ref, std::string_view text) { fromRepeater(ref, CODE_DATA, asBytes(text)); }
  void closeSignal(uint32_t ref) {
    std::vector<uint8_t> f(8);
    writeFrameHeader(f.data(), CODE_CLOSE, 0);
    f[4] = static_cast<uint8_t>(ref >> 24);
    f[5] = static_cast<uint8_t>(ref >> 16);
    f[6] = static_cast<uint8_t>(ref >> 8);
    f[7] = static_cast<uint8_t>(ref);
    channel->message(f);
  }

  std::vector<Frame> framesOf(uint32_t ref) const {
    std::vector<Frame> out;
    for (const auto& f : channel->sent) {
      auto v = FrameView::parse(f);
      if (v->ref() != ref) continue;
      auto p = v->payload();
      out.push_back({ref, *v->code(), std::string(p.begin(), p.end())});
    }
    return out;
  }
  std::vector<uint16_t> codesOf(uint32_t ref) const {
    std::vector<uint16_t> out;
    for (const auto& f : framesOf(ref)) out.push_back(f.code);
    return out;
  }
  std::string dataOf(uint32_t ref) const {
    std::string out;
    bool first = true;
    for (const auto& f : framesOf(ref))
      if (f.code == CODE_DATA) {
        if (!first) out += f.payload;
        first = false;
      }
    return out;
  }
  nlohmann::json summaryOf(uint32_t ref, size_t nth = 0) const {
    for (const auto& f : framesOf(ref))
      if (f.code == CODE_SOCKET_SUMMARY && nth-- == 0) return nlohmann::json::parse(f.payload);
    return nullptr;
  }
  size_t count(std::string_view text) const {
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // What forwarding reads, as each test sets it.
  std::optional<ProxyRecord> proxy;
  bool forceProxy = false;
  std::optional<FolderRoute> folder;
  static constexpr const char* VERSION = "8.9.3";
  LocalServerOptions forwardingOptions() {
    LocalServerOptions o;
    o.proxy = [this]() -> const std::optional<ProxyRecord>& { return proxy; };
    o.forceProxy = [this] { return forceProxy; };
    o.folderRoute = [this] { return folder; };
    o.loopbackAliasHosts = {"qv-local.test", "qvlocal.test"};
    o.version = [] { return std::string(VERSION); };
    return o;
  }

  bool networkLogWanted() const override { return true; }
  void sendWSMsgToKavrel(const nlohmann::ordered_json& m) override { kavrel.push_back(m); }
  void postLogsToMurlox(nlohmann::ordered_json record, std::string, std::string kind, bool) override {
    posted.emplace_back(std::move(kind), std::move(record));
  }
  void findProxyForURL(const std::string&, std::function<void(PacResult)> answer) override {
    answer(PacResult{std::nullopt, "DIRECT"});
  }

  QvLocalServer server;
  const AccessKey key;
  // The session's part, which these tests leave alone.
  test::TunnelRecorder tunnel;
  std::unique_ptr<RepeaterPool> pool;
  std::shared_ptr<ScriptedChannel> channel;
  std::vector<nlohmann::ordered_json> kavrel;
  // Log records by kind, in the order posted.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> posted;
  std::vector<std::string> logged;
};

const std::string REPLY(reinterpret_cast<const char*>(SOCKS_REPLY.data()), SOCKS_REPLY.size());

TEST_F(LocalServerTest, DashboardMessagesCountersAndTheRouteCacheFollowEachConnection) {
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  fromRepeater(100, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(100).size() == 1; });
  EXPECT_EQ(framesOf(100)[0].payload, REPLY);
  fromRepeater(100, "ping");
  runUntil([&] { return dataOf(100) == "ping"; });

  // The local server ends the connection.
  target.sockets[0]->close();
  runUntil([&] { return codesOf(100).size() == 5; });
  EXPECT_EQ(codesOf(100), (std::vector<uint16_t>{CODE_DATA, CODE_DATA, CODE_END, CODE_SOCKET_SUMMARY, CODE_END}));
  auto summary = summaryOf(100);
  EXPECT_EQ(summary["error"], nlohmann::json({{"code", "SOCKET_END"}}));
  EXPECT_EQ(summary["connectionStatus"], "success");
  EXPECT_EQ(summary["bandwidth"], nlohmann::json({{"upstream", 4}, {"downstream", 4}}));

  // A second connection to the same target: the route is known now.
  fromRepeater(101, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(101).size() == 1; });

  ASSERT_EQ(kavrel.size(), 3u);
  EXPECT_EQ(kavrel[0].dump(), "{\"state\":2,\"msg\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(target.port()) +
                                  ",\"ref\":100,\"connectionStatus\":\"open\"},\"ref\":100,\"code\":\"kavrel\"}");
  EXPECT_EQ(nlohmann::json::parse(kavrel[1]["msg"].dump()), summary);
  EXPECT_EQ(kavrel[1]["ref"], 100);
  EXPECT_EQ(kavrel[2]["msg"]["proxy"], false);

  EXPECT_EQ(server.localResolvedSocketCount, 1u);
  EXPECT_EQ(server.localFailedSocketCount, 0u);
  EXPECT_EQ(server.totalUpstreamData, 4u);
  EXPECT_EQ(server.totalDownstreamData, 4u);
  ASSERT_EQ(server.localSocketResolutionTimes.count(), 1u);
  EXPECT_EQ(server.localSocketResolutionTimes.figures().max, summary["aliveTime"].get<int64_t>());
}

TEST_F(LocalServerTest, FolderHostAndLoopbackAliasesMapTheTarget) {
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  folder = FolderRoute{"app.folder.test", target.port()};
  struct Case {
    const char* name;
    std::string requested;
    uint16_t requestedPort;
    const char* host;
  } cases[] = {
      {"the folder host, in any letter case and on any port: the folder server", "App.Folder.TEST", 1, "localhost"},
      {"a loopback alias in upper case: 127.0.0.1 on the requested port", "QVLOCAL.TEST", target.port(), "127.0.0.1"},
  };
  uint32_t ref = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fromRepeater(++ref, CODE_DATA, connectRequest(c.requested, c.requestedPort));
    runUntil([&] { return !codesOf(ref).empty(); });
    auto live = server.getSocketSummary(0, ref);
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["host"], c.host);
    EXPECT_EQ((*live)["port"], target.port());
  }
}

TEST_F(LocalServerTest, AFailedConnectSendsItsSummaryBeforeTheReplyAndCountsAsFailed) {
  uint16_t closedPort;
  {
    LocalTarget gone(io);
    closedPort = gone.port();
  }
  fromRepeater(77, CODE_DATA, connectRequest(closedPort));
  runUntil([&] { return codesOf(77).size() == 3; });
  EXPECT_EQ(codesOf(77), (std::vector<uint16_t>{CODE_SOCKET_SUMMARY, CODE_DATA, CODE_FAILED}));
  auto summary = summaryOf(77);
  EXPECT_EQ(summary["error"]["code"], "ECONNREFUSED");
  EXPECT_EQ(summary["connectionStatus"], "error");
  EXPECT_EQ(summary["connectTime"], -1);
  EXPECT_EQ(server.localFailedSocketCount, 1u);
  EXPECT_EQ(server.localResolvedSocketCount, 0u);
  // The attempt left an empty entry: later data for the ref is dropped.
  ASSERT_NE(server.getLocalServerSockets(0, 77), nullptr);
  fromRepeater(77, "dropped");
  runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(codesOf(77).size(), 3u);
}

TEST_F(LocalServerTest, AnUnreadableRequestIsReportedWithTheStartOfItsBytesOnly) {
  const std::vector<uint8_t> bind{5, 2, 0, 1, 127, 0, 0, 1, 0, 80};
  std::vector<uint8_t> garbage(4 << 20, 'g');
  garbage[1] = 9;
  fromRepeater(300, CODE_DATA, bind);
  fromRepeater(301, CODE_DATA, garbage);
  runUntil([&] { return codesOf(300).size() == 2 && codesOf(301).size() == 2; });
  EXPECT_EQ(codesOf(301), (std::vector<uint16_t>{CODE_DATA, CODE_FAILED}));
  std::vector<nlohmann::ordered_json> records;
  for (const auto& [kind, record] : posted)
    if (kind == "zazavaRezivu-corruptData") records.push_back(record);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["error"], std::string("ref=300, bytes=\x05\x02\x00\x01\x7f\x00\x00\x01\x00P", 25));
  EXPECT_EQ(
      records[1]["error"],
      "ref=301, bytes=g\x09" + std::string(QvLocalServer::CORRUPT_DATA_SHOWN_BYTES - 2, 'g') + "... (4194304 bytes)");
}

TEST_F(LocalServerTest, RepeaterCloseKeepsTheSummaryAndForgetsTheRef) {
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  fromRepeater(300, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(300).size() == 1; });
  closeSignal(300);
  runUntil([&] { return codesOf(300).size() == 3; });
  EXPECT_EQ(codesOf(300), (std::vector<uint16_t>{CODE_DATA, CODE_SOCKET_SUMMARY, CODE_END}));
  EXPECT_EQ(summaryOf(300)["error"], nlohmann::json({{"code", "CODE_CLOSE"}}));
  EXPECT_EQ(summaryOf(300)["connectionStatus"], "success");
  EXPECT_EQ(server.getLocalServerSockets(0, 300), nullptr);
  EXPECT_FALSE(server.socksParser.getRepeaterRefState(0, 300));
  auto kept = server.getKeptSocketSummary(0, 300);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["error"]["code"], "CODE_CLOSE");
  // A close for a ref without an entry changes nothing.
  closeSignal(999);
  EXPECT_FALSE(server.getKeptSocketSummary(0, 999));
}

TEST_F(LocalServerTest, AKeptSummaryExpiresAfterTheKeepTimeAndAReclosedRefKeepsItsNewOne) {
  server.summaryKeepTime = std::chrono::milliseconds(300);
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  auto openAndClose = [&](uint32_t ref) {
    const size_t before = codesOf(ref).size();
    fromRepeater(ref, CODE_DATA, connectRequest(target.port()));
    runUntil([&] { return codesOf(ref).size() == before + 1; });
    closeSignal(ref);
    runUntil([&] { return codesOf(ref).size() == before + 3; });
  };
  openAndClose(310);
  runFor(std::chrono::milliseconds(200));
  // The same ref is used again and closed again: its new summary counts
  // from the new close.
  openAndClose(310);
  openAndClose(311);
  runFor(std::chrono::milliseconds(150));
  EXPECT_TRUE(server.getKeptSocketSummary(0, 310));
  EXPECT_TRUE(server.getKeptSocketSummary(0, 311));
  runUntil([&] { return !server.getKeptSocketSummary(0, 310) && !server.getKeptSocketSummary(0, 311); });
  EXPECT_EQ(server.keptSummaryCount(), 0u);
}

TEST_F(LocalServerTest, WhatTheRepeaterSentBeforeClosingARefStillReachesTheLocalServer) {
  LocalTarget target(io, 64 * 1024);
  fromRepeater(320, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(320).size() == 1 && target.sockets.size() == 1; });
  // The local server reads nothing yet: more than the kernel holds (the
  // target's small buffer and at most the largest send buffer the system
  // allows) queues up in the client.
  size_t sendBufferMax = 4 << 20;
  if (std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"); wmem) {
    size_t least = 0, initial = 0;
    wmem >> least >> initial >> sendBufferMax;
  }
  std::string expected;
  std::vector<uint8_t> chunk(64 * 1024);
  const size_t chunks = (sendBufferMax + (2 << 20)) / chunk.size();
  for (size_t i = 0; i < chunks; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>((i * 7 + k) % 253);
    fromRepeater(320, CODE_DATA, chunk);
    expected.append(chunk.begin(), chunk.end());
  }
  runFor(std::chrono::milliseconds(20));
  closeSignal(320);
  runUntil([&] { return codesOf(320).size() == 3; });
  EXPECT_EQ(summaryOf(320)["bandwidth"]["upstream"], expected.size());
  // Closed, it stays live (and owned) until its last bytes are out.
  EXPECT_EQ(server.liveConnectionCount(), 1u);
  // Everything arrives, then the end of the stream.
  std::string received;
  auto s = target.sockets[0];
  std::array<char, 65536> buf;
  bool ended = false;
  s->non_blocking(true);
  runUntil(
      [&] {
        boost::system::error_code ec;
        for (;;) {
          size_t n = s->read_some(asio::buffer(buf), ec);
          if (ec == asio::error::eof) ended = true;
          if (ec) break;
          received.append(buf.data(), n);
        }
        return ended;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(server.liveConnectionCount(), 0u);
}

TEST_F(LocalServerTest, CloseSocketsEndsEveryConnectionAsShutdownAndKeepsTheEntries) {
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  for (uint32_t ref : {20u, 21u}) fromRepeater(ref, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(20).size() == 1 && codesOf(21).size() == 1; });
  server.closeSockets();
  runUntil([&] { return codesOf(20).size() == 3 && codesOf(21).size() == 3; });
  for (uint32_t ref : {20u, 21u}) {
    EXPECT_EQ(codesOf(ref), (std::vector<uint16_t>{CODE_DATA, CODE_SOCKET_SUMMARY, CODE_END}));
    EXPECT_EQ(summaryOf(ref)["error"], nlohmann::json({{"code", "BINARY_EXIT"}}));
    EXPECT_NE(server.getLocalServerSockets(0, ref), nullptr);
  }
  EXPECT_EQ(server.localResolvedSocketCount, 2u);
  // Data for a connection that has closed: one more summary, marked as a
  // write after the end.
  fromRepeater(20, "late");
  runUntil([&] { return codesOf(20).size() == 4; });
  EXPECT_EQ(summaryOf(20, 1)["error"], nlohmann::json({{"code", "SOCKET_END"}, {"meta", "SOCKET_END_WRITE_ERROR"}}));
}

// Whether the peer of a local connection has seen its end (what it was
// sent is read and dropped).
bool endedAtPeer(tcp::socket& s) {
  boost::system::error_code ec;
  s.non_blocking(true);
  std::array<char, 4096> buf;
  for (;;) {
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) return true;
  }
}

TEST_F(LocalServerTest, StoppingEndsEveryLiveConnectionAlsoThoseStillInAProxyHandshake) {
  struct Case {
    const char* name;
    bool dropRepeaterId;  // else the tunnel's disconnect
    const char* error;
    bool entriesStay;
    bool summariesKept;
  } cases[] = {
      {"the tunnel's disconnect", false, "BINARY_EXIT", true, false},
      {"a dropped repeater id: as if the repeater closed each ref", true, "CODE_CLOSE", false, true},
  };
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  // Takes the CONNECT request and never answers.
  LocalTarget muteProxy(io);
  ProxyRecord proxy;
  proxy.host = "127.0.0.1";
  proxy.port = std::to_string(muteProxy.port());
  uint32_t ref = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t open = ++ref, waiting = ++ref;
    this->proxy.reset();
    forceProxy = false;
    fromRepeater(open, CODE_DATA, connectRequest(target.port()));
    runUntil([&] { return codesOf(open).size() == 1 && target.sockets.size() == static_cast<size_t>(ref - 600) / 2; });
    this->proxy = proxy;
    forceProxy = true;
    // A target without a known route: through the proxy, which keeps it waiting.
    fromRepeater(waiting, CODE_DATA, connectRequest(static_cast<uint16_t>(1000 + ref)));
    runUntil([&] { return muteProxy.sockets.size() == static_cast<size_t>(ref - 600) / 2; });
    EXPECT_EQ(server.liveConnectionCount(), 2u);

    if (c.dropRepeaterId) {
      server.dropRepeaterId(0);
    } else {
      server.closeSockets();
    }
    // The summary, then the END of the socket's close; no reply for the
    // stopped handshake.
    runUntil([&] {
      return codesOf(open).size() == 3 && codesOf(waiting).size() == 2 && endedAtPeer(*target.sockets.back()) &&
             endedAtPeer(*muteProxy.sockets.back());
    });
    EXPECT_EQ(codesOf(open), (std::vector<uint16_t>{CODE_DATA, CODE_SOCKET_SUMMARY, CODE_END}));
    EXPECT_EQ(codesOf(waiting), (std::vector<uint16_t>{CODE_SOCKET_SUMMARY, CODE_END}));
    EXPECT_EQ(server.liveConnectionCount(), 0u);
    for (uint32_t r : {open, waiting}) {
      EXPECT_EQ(summaryOf(r)["error"], nlohmann::json({{"code", c.error}})) << r;
      EXPECT_EQ(summaryOf(r)["connectionStatus"], "success") << r;
      auto kept = server.getKeptSocketSummary(0, r);
      EXPECT_EQ(kept.has_value(), c.summariesKept) << r;
      if (kept) {
        EXPECT_EQ((*kept)["error"]["code"], c.error) << r;
      }
    }
    EXPECT_EQ(server.getLocalServerSockets(0, open) != nullptr, c.entriesStay);
    if (c.dropRepeaterId) {
      EXPECT_EQ(server.localServerSocketsCount(), 0u);
      EXPECT_EQ(server.socksParser.stateCount(), 0u);
    }
    // Nothing of a stopped connection reaches the repeater any more.
    const size_t sent = channel->sent.size();
    boost::system::error_code ignored;
    asio::write(*target.sockets.back(), asio::buffer(std::string("late")), ignored);
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(dataOf(open), "");
    EXPECT_EQ(channel->sent.size(), sent);
  }
}

TEST_F(LocalServerTest, TheConnectionCloseWarningComesOnceAfterThirtyOneResponsesInARow) {
  const std::string closeResponse = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
  const std::string keepResponse = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string response = closeResponse;
  LocalTarget target(io);
  target.onAccept = [&](auto s) {
    auto text = std::make_shared<std::string>(response);
    asio::async_write(*s, asio::buffer(*text), [s, text](const boost::system::error_code&, size_t) {});
  };
  uint32_t ref = 1000;
  auto oneConnection = [&](const std::string& r) {
    response = r;
    const uint32_t mine = ++ref;
    fromRepeater(mine, CODE_DATA, connectRequest(target.port()));
    runUntil([&] { return dataOf(mine) == r; });
  };
  const std::string warning = "may be suboptimal, as the server is sending an HTTP response header containing";
  for (int i = 0; i < 30; ++i) oneConnection(closeResponse);
  oneConnection(keepResponse);  // resets the count
  for (int i = 0; i < 30; ++i) oneConnection(closeResponse);
  EXPECT_EQ(count(warning), 0u);
  oneConnection(closeResponse);
  EXPECT_EQ(count(warning), 1u);
  EXPECT_EQ(count("     To improve the experience, please change it to \"Connection: keep-alive\""), 1u);
  oneConnection(closeResponse);
  oneConnection(keepResponse);
  for (int i = 0; i < 31; ++i) oneConnection(closeResponse);
  EXPECT_EQ(count(warning), 1u);
  const std::string key = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
    return l.find("*** Your testing experience with webserver at " + key + " may be suboptimal") != std::string::npos;
  }));
}

// A proxy on loopback that takes any CONNECT: it records each request head
// and answers with `answer` in one write (200 and the first bytes of the
// target by default), then echoes.
class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(asio::io_context& io) : target_(io) {
    target_.onAccept = [this](std::shared_ptr<tcp::socket> s) { readHead(s, std::make_shared<std::string>()); };
  }
  uint16_t port() const { return target_.port(); }
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nEARLY";
  std::vector<std::string> heads;

 private:
  void readHead(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> head) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf), [this, s, head, buf](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      head->append(buf->data(), n);
      if (head->find("\r\n\r\n") == std::string::npos) return readHead(s, head);
      heads.push_back(*head);
      asio::async_write(*s, asio::buffer(answer), [s](const boost::system::error_code& e, size_t) {
        if (!e) echo(s);
      });
    });
  }
  LocalTarget target_;
};

TEST_F(LocalServerTest, TheRouteFollowsTheCacheForceProxyAndTheFallbackToTheProxy) {
  FakeConnectProxy proxy(io);
  LocalTarget reachable(io);
  reachable.onAccept = [](auto s) { echo(s); };
  uint16_t closedPort;
  {
    LocalTarget gone(io);
    closedPort = gone.port();
  }
  ProxyRecord configured;
  configured.host = "127.0.0.1";
  configured.port = std::to_string(proxy.port());

  enum class Cache { None, Direct, Proxied };
  struct Case {
    const char* name;
    bool proxySet;
    bool force;
    Cache cache;
    bool targetUp;
    size_t connects;  // CONNECT requests the proxy gets
    size_t accepts;   // connections the target gets
    bool success;
  } cases[] = {
      {"no proxy: direct", false, false, Cache::None, true, 0, 1, true},
      {"a proxy, target up: direct", true, false, Cache::None, true, 0, 1, true},
      {"a proxy, target down: the proxy after the direct attempt", true, false, Cache::None, false, 1, 0, true},
      {"--force-proxy: the proxy at once", true, true, Cache::None, true, 1, 0, true},
      {"--force-proxy without a proxy: direct", false, true, Cache::None, true, 0, 1, true},
      {"cached direct, target down: no fallback", true, false, Cache::Direct, false, 0, 0, false},
      {"cached proxied, target up: the proxy", true, false, Cache::Proxied, true, 1, 0, true},
  };
  uint32_t ref = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ref;
    const uint16_t port = c.targetUp ? reachable.port() : closedPort;
    const std::string key = "127.0.0.1:" + std::to_string(port);
    server.hostsProxySetting.clear();
    if (c.cache == Cache::Direct) server.hostsProxySetting[key] = RouteRecord{false, std::nullopt};
    if (c.cache == Cache::Proxied) server.hostsProxySetting[key] = RouteRecord{true, configured};
    if (c.proxySet) {
      this->proxy = configured;
    } else {
      this->proxy.reset();
    }
    forceProxy = c.force;
    const size_t connects = proxy.heads.size();
    const size_t accepts = reachable.sockets.size();

    fromRepeater(ref, CODE_DATA, connectRequest(port));
    // The reply may reach the repeater before the target's accept has run.
    runUntil([&] {
      auto codes = codesOf(ref);
      return std::find(codes.begin(), codes.end(), CODE_DATA) != codes.end() &&
             reachable.sockets.size() - accepts >= c.accepts;
    });
    const auto codes = codesOf(ref);
    EXPECT_EQ(std::find(codes.begin(), codes.end(), CODE_FAILED) != codes.end(), !c.success);
    EXPECT_EQ(proxy.heads.size() - connects, c.connects);
    EXPECT_EQ(reachable.sockets.size() - accepts, c.accepts);
    if (c.success) {
      ASSERT_TRUE(server.hostsProxySetting.count(key));
      EXPECT_EQ(server.hostsProxySetting[key].proxied, c.connects > 0);
    }
    if (c.connects) {
      // The target's first bytes came with the proxy's answer and are relayed.
      runUntil([&] { return dataOf(ref) == "EARLY"; });
      EXPECT_EQ(proxy.heads.back(), proxyConnectRequest("127.0.0.1", std::to_string(port), configured, VERSION));
      fromRepeater(ref, "ping");
      runUntil([&] { return dataOf(ref) == "EARLYping"; });
      auto live = server.getSocketSummary(0, ref);
      ASSERT_TRUE(live);
      EXPECT_EQ((*live)["proxy"], nlohmann::ordered_json({{"host", "127.0.0.1"}, {"port", configured.port}}));
    }
  }
}

TEST_F(LocalServerTest, ALocalSocketIsNotReadWhileItsRepeaterConnectionHasTooMuchQueued) {
  LocalTarget target(io);
  fromRepeater(60, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(60).size() == 1 && target.sockets.size() == 1; });
  channel->buffered = server.limits.sendHighWater;
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent += "chunk-" + std::to_string(i) + ";";
  asio::write(*target.sockets[0], asio::buffer(sent));
  runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(dataOf(60), "");
  EXPECT_EQ(channel->lowWater, server.limits.sendLowWater);
  channel->drain();
  runUntil([&] { return dataOf(60).size() == sent.size(); });
  EXPECT_EQ(dataOf(60), sent);
}

TEST_F(LocalServerTest, ARepeaterConnectionIsNotReadWhileItsLocalSocketsHaveTooMuchQueued) {
  server.limits.receiveHighWater = 256 * 1024;
  server.limits.receiveLowWater = 64 * 1024;
  LocalTarget target(io);
  fromRepeater(70, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(70).size() == 1 && target.sockets.size() == 1; });
  // The local side reads nothing: the kernel's buffers fill, then ours, and
  // the repeater connection is paused.
  std::string expected;
  std::vector<uint8_t> chunk(64 * 1024);
  for (int i = 0; !channel->readPaused && i < 1000; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>((i * 131 + k) % 251);
    fromRepeater(70, CODE_DATA, chunk);
    expected.append(chunk.begin(), chunk.end());
    runFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(channel->readPaused);
  // Reading resumes once the local side takes the bytes; none is lost.
  std::string received;
  auto s = target.sockets[0];
  std::array<char, 65536> buf;
  runUntil(
      [&] {
        boost::system::error_code ec;
        s->non_blocking(true);
        for (;;) {
          size_t n = s->read_some(asio::buffer(buf), ec);
          if (ec) break;
          received.append(buf.data(), n);
        }
        return received.size() == expected.size() && !channel->readPaused;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(received == expected);
}

TEST_F(LocalServerTest, DataRightBehindTheConnectWaitsForTheConnectionAndArrivesInOrder) {
  FakeConnectProxy viaProxy(io);
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  ProxyRecord configured;
  configured.host = "127.0.0.1";
  configured.port = std::to_string(viaProxy.port());
  struct Case {
    const char* name;
    bool throughProxy;
    std::string echoed;
  } cases[] = {
      {"direct", false, "one,two,three"},
      // The proxy's answer carries "EARLY", sent by the target first.
      {"through a proxy's CONNECT", true, "EARLYone,two,three"},
  };
  uint32_t ref = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ref;
    server.hostsProxySetting.clear();
    if (c.throughProxy) {
      proxy = configured;
    } else {
      proxy.reset();
    }
    forceProxy = c.throughProxy;
    // All in one go, before the connect can have ended.
    fromRepeater(ref, CODE_DATA, connectRequest(target.port()));
    fromRepeater(ref, "one,");
    fromRepeater(ref, "two,");
    fromRepeater(ref, "three");
    EXPECT_EQ(server.answeringCount(), 1u);
    runUntil([&] { return dataOf(ref) == c.echoed; });
    EXPECT_EQ(framesOf(ref).front().payload, REPLY);
    const auto codes = codesOf(ref);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CODE_FAILED), 0);
    EXPECT_EQ(server.answeringCount(), 0u);
    EXPECT_EQ(server.queuedToLocal(0), 0u);
  }

  // Much data meanwhile: the repeater connection is paused while it waits,
  // and every byte arrives once the connection is there.
  proxy.reset();
  forceProxy = false;
  server.limits.receiveHighWater = 64 * 1024;
  server.limits.receiveLowWater = 16 * 1024;
  LocalTarget sink(io);
  fromRepeater(++ref, CODE_DATA, connectRequest(sink.port()));
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string chunk(16 * 1024, static_cast<char>('a' + i));
    fromRepeater(ref, chunk);
    expected += chunk;
  }
  EXPECT_TRUE(channel->readPaused);
  runUntil([&] { return sink.sockets.size() == 1 && !codesOf(ref).empty(); });
  std::string received;
  std::array<char, 65536> buf;
  sink.sockets[0]->non_blocking(true);
  runUntil([&] {
    boost::system::error_code ec;
    for (;;) {
      size_t n = sink.sockets[0]->read_some(asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf.data(), n);
    }
    return received.size() == expected.size() && !channel->readPaused;
  });
  EXPECT_TRUE(received == expected);
}

// A ref that got no connection leaves nothing behind: not after its
// failure, not after the repeater's close, not when closed while its CONNECT
// was still being answered.
TEST_F(LocalServerTest, RefsThatGotNoConnectionLeaveNoRequestState) {
  const std::vector<uint8_t> bind{5, 2, 0, 1, 127, 0, 0, 1, 0, 80};
  constexpr uint32_t REFS = 200000;
  for (uint32_t ref = 1000; ref < 1000 + REFS; ++ref) {
    fromRepeater(ref, CODE_DATA, bind);
    if (ref % 2) closeSignal(ref);
    if (channel->sent.size() > 10000) channel->sent.clear();
  }
  EXPECT_EQ(server.socksParser.stateCount(), 0u);
  for (uint32_t ref = 1000; ref < 1000 + REFS; ref += 2) closeSignal(ref);
  EXPECT_EQ(server.socksParser.stateCount(), 0u);

  LocalTarget target(io);
  fromRepeater(900, CODE_DATA, connectRequest(target.port()));
  fromRepeater(900, "held");
  closeSignal(900);
  EXPECT_EQ(server.socksParser.stateCount(), 0u);
  EXPECT_EQ(server.answeringCount(), 0u);
  EXPECT_EQ(server.queuedToLocal(0), 0u);
  runUntil([&] { return !codesOf(900).empty(); });
}

// Closing a connection keeps what is still on its way to the local socket,
// also when it is one write in flight with nothing queued behind it.
TEST_F(LocalServerTest, OneFrameLargerThanTheSocketBuffersArrivesWholeWhenTheRefIsClosedAtOnce) {
  LocalTarget target(io);
  fromRepeater(330, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(330).size() == 1 && target.sockets.size() == 1; });
  // The local side reads nothing, so most of the frame stays in the
  // client's one write.
  std::vector<uint8_t> frame(16 << 20);
  for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<uint8_t>((k * 31 + k / 4096) % 251);
  fromRepeater(330, CODE_DATA, frame);
  closeSignal(330);
  const std::string received = readToEnd(*target.sockets[0]);
  EXPECT_EQ(received.size(), frame.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), frame.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

// A local socket that cannot take a stream at once queues megabytes at a
// time; the buffer of each write is kept for the next one, so that a steady
// stream does not grow a new buffer for every write. One above the kept size
// (a single huge frame) goes as soon as it is written, and what is kept goes
// once no local socket has used it for a while.
TEST_F(LocalServerTest, ABusyLocalSocketsWriteBufferIsKeptForTheNextWritesUpToABound) {
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    size_t frameBytes;
    size_t frames;  // 0: until more than 2 MiB wait in the client
    bool kept;
  } cases[] = {
      {"a stream of 64 KiB frames", 64 * 1024, 0, true},
      {"one frame of 40 MiB", 40 * MiB, 1, false},
  };
  uint32_t ref = 340;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.giveBackIdleWriteBuffers();
    server.giveBackIdleWriteBuffers();
    ASSERT_EQ(server.keptWriteBufferBytes(), 0u);
    LocalTarget target(io);
    fromRepeater(++ref, CODE_DATA, connectRequest(target.port()));
    runUntil([&] { return codesOf(ref).size() == 1 && target.sockets.size() == 1; });
    // The local side reads nothing until more than a megabyte waits in the client.
    std::vector<uint8_t> frame(c.frameBytes, 'k');
    size_t sent = 0;
    for (size_t i = 0; c.frames ? i < c.frames : server.queuedToLocal(0) < 2 * MiB && i < 1000; ++i) {
      fromRepeater(ref, CODE_DATA, frame);
      sent += frame.size();
      runFor(std::chrono::milliseconds(1));
    }
    ASSERT_GE(server.queuedToLocal(0), MiB);
    std::array<char, 65536> buf;
    size_t received = 0;
    target.sockets[0]->non_blocking(true);
    runUntil([&] {
      boost::system::error_code ec;
      for (;;) {
        const size_t n = target.sockets[0]->read_some(asio::buffer(buf), ec);
        if (ec) break;
        received += n;
      }
      return received == sent && server.queuedToLocal(0) == 0;
    });
    if (c.kept) {
      EXPECT_GE(server.keptWriteBufferBytes(), MiB);
    } else {
      EXPECT_LT(server.keptWriteBufferBytes(), MiB);
    }
    // Unused since the previous look: let go.
    server.giveBackIdleWriteBuffers();
    server.giveBackIdleWriteBuffers();
    EXPECT_EQ(server.keptWriteBufferBytes(), 0u);
  }
}

// Reading a repeater connection stops at the high-water mark of what its
// local sockets have queued and resumes only below the low-water mark: in
// between, it stays paused.
TEST_F(LocalServerTest, APausedRepeaterConnectionStaysPausedBetweenTheMarks) {
  LocalTarget slow(io), fast(io);
  fromRepeater(80, CODE_DATA, connectRequest(slow.port()));
  fromRepeater(81, CODE_DATA, connectRequest(fast.port()));
  runUntil([&] {
    return codesOf(80).size() == 1 && codesOf(81).size() == 1 && slow.sockets.size() == 1 && fast.sockets.size() == 1;
  });
  // Neither side reads. First the slow one gets more than the kernel holds,
  // with no pause on the way.
  server.limits.receiveHighWater = SIZE_MAX;
  server.limits.receiveLowWater = SIZE_MAX / 2;
  std::vector<uint8_t> chunk(64 * 1024, 's');
  for (int i = 0; i < 200 && server.queuedToLocal(0) < 256 * 1024; ++i) {
    fromRepeater(80, CODE_DATA, chunk);
    runFor(std::chrono::milliseconds(1));
  }
  const size_t slowQueued = server.queuedToLocal(0);
  ASSERT_GE(slowQueued, 256 * 1024u);
  // The marks around it: the slow one's queue alone is between them.
  server.limits.receiveLowWater = slowQueued;
  server.limits.receiveHighWater = slowQueued + 256 * 1024;
  std::string expected;
  std::vector<uint8_t> data(64 * 1024);
  for (int i = 0; !channel->readPaused && i < 1000; ++i) {
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>((i * 131 + k) % 251);
    fromRepeater(81, CODE_DATA, data);
    expected.append(data.begin(), data.end());
    runFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(channel->readPaused);
  // The fast one takes everything: below the high-water mark, above the low one.
  std::string received;
  std::array<char, 65536> buf;
  fast.sockets[0]->non_blocking(true);
  runUntil([&] {
    boost::system::error_code ec;
    for (;;) {
      size_t n = fast.sockets[0]->read_some(asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf.data(), n);
    }
    return received.size() == expected.size();
  });
  runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(server.queuedToLocal(0), slowQueued);
  EXPECT_TRUE(channel->readPaused);
  // The slow one takes some: below the low-water mark, reading resumes.
  slow.sockets[0]->non_blocking(true);
  runUntil([&] {
    boost::system::error_code ec;
    for (;;)
      if (slow.sockets[0]->read_some(asio::buffer(buf), ec); ec) break;
    return !channel->readPaused;
  });
}

// A reconnect signal moves new work to a new connection; the old one stays
// for the tunnelled connections already on it, closes once the last of them
// has ended, and its manager leaves the list. Repeated signals leave one
// connection and one manager.
TEST_F(LocalServerTest, AReplacedConnectionClosesOnceItsWorkHasEndedAndItsManagerGoes) {
  std::vector<std::shared_ptr<ScriptedChannel>> channels{channel};
  pool->makeTransport = [&](const RepeaterUrl&) {
    channel = std::make_shared<ScriptedChannel>();
    channels.push_back(channel);
    return channel;
  };
  auto reconnectSignal = [&](ScriptedChannel& on) { on.message(encodeFrame(CODE_RECONNECT, 0)); };
  auto openCount = [&] {
    return std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c->isOpen(); });
  };
  LocalTarget target(io);
  target.onAccept = [](auto s) { echo(s); };
  fromRepeater(40, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(40).size() == 1; });
  auto old = channels[0];

  reconnectSignal(*old);
  ASSERT_EQ(channels.size(), 2u);
  channels[1]->open();
  runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(pool->managerCount(), 2u);
  EXPECT_TRUE(old->isOpen());
  // The old connection still carries its ref both ways.
  old->message(encodeFrame(40, CODE_DATA, asBytes(std::string_view("still here"))));
  channel = old;
  runUntil([&] { return dataOf(40) == "still here"; });
  // Its last tunnelled connection ends: its frames go out, then it closes.
  closeSignal(40);
  runUntil([&] { return !old->isOpen(); });
  EXPECT_EQ(codesOf(40), (std::vector<uint16_t>{CODE_DATA, CODE_DATA, CODE_SOCKET_SUMMARY, CODE_END}));
  EXPECT_EQ(pool->managerCount(), 1u);
  EXPECT_EQ(pool->repeaterConnections[0], nullptr);

  // Signals on connections without tunnelled work close them at once.
  for (int i = 0; i < 50; ++i) {
    reconnectSignal(*channels.back());
    channels.back()->open();
    runFor(std::chrono::milliseconds(2));
  }
  runUntil([&] { return openCount() == 1 && pool->managerCount() == 1; });
  EXPECT_EQ(pool->repeaterConnections.size(), 52u);

  // The repeater may close a replaced connection first: its tunnelled
  // connections end with it, and its manager goes.
  channel = channels.back();
  fromRepeater(41, CODE_DATA, connectRequest(target.port()));
  runUntil([&] { return codesOf(41).size() == 1; });
  const size_t id = pool->repeaterConnections.size() - 1;
  auto replaced = channel;
  reconnectSignal(*replaced);
  channels.back()->open();
  runFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(replaced->isOpen());
  replaced->remoteClose();
  runUntil([&] { return pool->repeaterConnections[id] == nullptr; });
  EXPECT_EQ(pool->managerCount(), 1u);
  EXPECT_EQ(server.getKeptSocketSummary(id, 41).value_or(nullptr)["error"], nlohmann::json({{"code", "CODE_CLOSE"}}));
}

}  // namespace
}  // namespace qv
