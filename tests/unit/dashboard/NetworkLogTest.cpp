// The network-log port as browsers and local programs meet it: the page
// never sends anything worth keeping, so a message longer than a few KiB
// closes its WebSocket; and only so many browsers are joined at once, a
// new one taking the place of the one heard from longest ago.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "dashboard/DashboardAccess.hpp"
#include "dashboard/NetworkLogServer.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

const std::string TOKEN = "6f1c2a7e-0b1d-4c2e-9a3f-5d6e7f809a1b";

// The server and its browsers on one loop.
struct NetworkLogRun {
  asio::io_context io;
  QvLogger log;
  uint16_t port = freePort();
  dashboard::DashboardAccess access{dashboard::DashboardAccessSettings{"quorvane.com", "", 45454, port, {}}};
  SessionFacts facts;
  std::unique_ptr<dashboard::NetworkLogServer> server;

  NetworkLogRun() {
    log.sink = [](int, std::string_view) {};
    dashboard::NetworkLogOptions o;
    o.port = port;
    facts.uniqueSessionId = TOKEN;
    server = std::make_unique<dashboard::NetworkLogServer>(io, o, log, access, facts);
    EXPECT_FALSE(server->listen());
  }
  // Runs the loop until `done` holds, for at most 5 s.
  bool runUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
    return done();
  }
};

// A browser on the network log.
struct Browser {
  explicit Browser(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::optional<beast::error_code> joined;
  std::optional<beast::error_code> ended;
  std::vector<std::string> messages;
  int pongs = 0;

  void join(uint16_t port) {
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [this, port](beast::error_code ec) {
          if (ec) {
            joined = ec;
            return;
          }
          ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
          });
          ws.async_handshake("localhost:" + std::to_string(port), "/" + TOKEN + "/", [this](beast::error_code ec) {
            joined = ec;
            if (!ec) read();
          });
        });
  }
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended = ec;
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read();
    });
  }
  void send(std::shared_ptr<const std::string> text) {
    ws.async_write(asio::buffer(*text), [text](beast::error_code, size_t) {});
  }
};

TEST(NetworkLog, AMessageLongerThanTheLimitClosesTheWebSocket) {
  NetworkLogRun run;
  const size_t limit = dashboard::NetworkLogSessionOptions{}.messageLimit;
  EXPECT_LE(limit, 64u * 1024);
  Browser quiet(run.io);
  Browser whole(run.io);
  Browser pieces(run.io);
  for (auto* b : {&quiet, &whole, &pieces}) b->join(run.port);
  ASSERT_TRUE(run.runUntil([&] { return quiet.joined && whole.joined && pieces.joined; }));
  ASSERT_FALSE(*quiet.joined || *whole.joined || *pieces.joined);

  // A short message is read and dropped: its browser stays.
  quiet.send(std::make_shared<const std::string>(100, 's'));
  // One just over the limit ends its WebSocket, whether one frame announces
  // its length or it comes in pieces that never end.
  whole.send(std::make_shared<const std::string>(limit + 1, 'w'));
  pieces.ws.auto_fragment(true);
  pieces.ws.write_buffer_bytes(1024);
  auto unfinished = std::make_shared<const std::string>(limit + 1, 'p');
  pieces.ws.async_write_some(false, asio::buffer(*unfinished), [unfinished](beast::error_code, size_t) {});
  ASSERT_TRUE(run.runUntil([&] { return whole.ended && pieces.ended; }));
  for (auto* b : {&whole, &pieces}) {
    EXPECT_EQ(*b->ended, websocket::error::closed);
    EXPECT_EQ(b->ws.reason().code, websocket::close_code::too_big);
  }
  ASSERT_TRUE(run.runUntil([&] { return run.server->openCount() == 1; }));
  run.server->broadcast("still here");
  ASSERT_TRUE(run.runUntil([&] { return !quiet.messages.empty(); }));
  EXPECT_EQ(quiet.messages, std::vector<std::string>{"still here"});
  EXPECT_FALSE(quiet.ended);
}

// The head of the answer to an upgrade, as a local program reads it.
std::string upgradeHead(NetworkLogRun& run, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(run.port) +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  tcp::socket s(run.io);
  std::string head;
  std::optional<boost::system::error_code> done;
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.port), [&](boost::system::error_code ec) {
    if (ec) return void(done = ec);
    asio::async_write(s, asio::buffer(request), [&](boost::system::error_code ec, size_t) {
      if (ec) return void(done = ec);
      asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n",
                             [&](boost::system::error_code ec, size_t) { done = ec; });
    });
  });
  run.runUntil([&] { return done.has_value(); });
  return head;
}

// Local programs that hold every place cannot keep the dashboard's page
// out: a browser that names the token takes the place of the one heard from
// longest ago, and no more than the limit are ever joined.
TEST(NetworkLog, WithEveryPlaceTakenANewJoinLetsTheLongestIdleGo) {
  NetworkLogRun run;
  const size_t limit = dashboard::NetworkLogOptions{}.joinLimit;
  EXPECT_LE(limit, 64u);
  std::vector<std::unique_ptr<Browser>> held;
  for (size_t i = 0; i < limit; ++i) {
    held.push_back(std::make_unique<Browser>(run.io));
    held.back()->join(run.port);
    ASSERT_TRUE(run.runUntil([&] { return held.back()->joined.has_value(); }));
    ASSERT_FALSE(*held.back()->joined);
  }
  ASSERT_TRUE(run.runUntil([&] { return run.server->openCount() == limit; }));
  // The first to join is heard from again (its ping answered): the second
  // is now the one heard from longest ago.
  held[0]->ws.async_ping({}, [](beast::error_code) {});
  ASSERT_TRUE(run.runUntil([&] { return held[0]->pongs == 1; }));

  // Without the token nobody makes room.
  EXPECT_EQ(upgradeHead(run, "/not-the-token/"), "HTTP/1.1 401 Unauthorized\r\n\r\n");
  EXPECT_EQ(run.server->openCount(), limit);

  Browser page(run.io);
  page.join(run.port);
  ASSERT_TRUE(run.runUntil([&] { return page.joined.has_value(); }));
  ASSERT_FALSE(*page.joined);
  ASSERT_EQ(run.server->openCount(), limit);
  const auto endedOnes = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < limit; ++i)
      if (held[i]->ended) out.push_back(i);
    return out;
  };
  ASSERT_TRUE(run.runUntil([&] { return !endedOnes().empty(); }));
  ASSERT_EQ(endedOnes(), std::vector<size_t>{1});
  run.server->broadcast("after the join");
  ASSERT_TRUE(run.runUntil([&] { return !page.messages.empty() && !held[0]->messages.empty(); }));
  EXPECT_EQ(page.messages, std::vector<std::string>{"after the join"});
  EXPECT_TRUE(held[1]->messages.empty());

  // Each further join lets one more go, the longest idle first; the count
  // stays at the limit.
  Browser another(run.io);
  another.join(run.port);
  ASSERT_TRUE(run.runUntil([&] { return another.joined.has_value(); }));
  EXPECT_FALSE(*another.joined);
  ASSERT_EQ(run.server->openCount(), limit);
  ASSERT_TRUE(run.runUntil([&] { return endedOnes().size() == 2; }));
  EXPECT_EQ(endedOnes(), (std::vector<size_t>{1, 2}));
  EXPECT_FALSE(page.ended);
  EXPECT_FALSE(held[0]->ended);
}

}  // namespace
}  // namespace qv
