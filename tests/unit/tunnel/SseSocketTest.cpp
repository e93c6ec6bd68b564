// The HTTP fallback transport against a scripted server: frames in from the
// event stream, frames out as posts, the bytes on their way counted as
// buffered (with the drain that lets writers go on), per-ref queues that
// go once their frames are answered, and the failures an attempt and an
// open transport report.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/TestHttpServer.hpp"
#include "logging/QvLogger.hpp"
#include "tunnel/QvSseSocket.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::chunk;
using test::Piece;
using test::Reply;
using test::TestHttpServer;

class SseSocketTest : public ::testing::Test {
 protected:
  SseSocketTest() {
    log.sink = [](int, std::string_view) {};
  }

  struct Seen {
    bool opened = false;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::string> errors;
    int closes = 0;
    int drains = 0;
  };

  std::shared_ptr<QvSseSocket> socket(unsigned short port, Seen& seen) {
    SseSocketOptions o;
    o.url.protocol = RepeaterProtocol::Http;
    o.url.host = "127.0.0.1";
    o.url.port = port;
    o.url.target = "/http/k/8.9/10.22.1/1?reconnect=false";
    auto s = std::make_shared<QvSseSocket>(io.get_executor(), std::move(o), log);
    net::MessageChannel::Handlers h;
    h.onopen = [&seen] { seen.opened = true; };
    h.onmessage = [&seen](std::span<const uint8_t> m) { seen.messages.emplace_back(m.begin(), m.end()); };
    h.onerror = [&seen](const net::ChannelError& e) { seen.errors.push_back(e.message); };
    h.onclose = [&seen](int) { ++seen.closes; };
    h.ondrain = [&seen] { ++seen.drains; };
    s->setHandlers(std::move(h));
    s->start();
    return s;
  }

  static Reply eventStream(const std::string& events, bool hang = true) {
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
                  {0ms, chunk(events)}},
                 hang};
  }

  boost::asio::io_context io;
  QvLogger log;
};

TEST_F(SseSocketTest, FramesBothWaysWithTheirBytesCountedUntilAnswered) {
  TestHttpServer server(io, [](const test::Request& req) {
    if (req.method() == boost::beast::http::verb::get) return eventStream("data: AAAACQADaGk=\n\n");
    // Answers a little later, so that frames wait in their queues.
    Reply r = test::keptAnswer(200);
    r.pieces.front().delay = 20ms;
    return r;
  });
  Seen seen;
  auto s = socket(server.port(), seen);
  EXPECT_EQ(s->readyState(), net::MessageChannel::ReadyState::Connecting);
  ASSERT_TRUE(test::runUntil(io, [&] { return seen.opened && !seen.messages.empty(); }));
  EXPECT_EQ(s->readyState(), net::MessageChannel::ReadyState::Open);
  EXPECT_EQ(seen.messages[0], (std::vector<uint8_t>{0, 0, 0, 9, 0, 3, 'h', 'i'}));
  EXPECT_EQ(s->postPath(), "/http/k/8.9");

  s->setLowWaterMark(100);
  s->send(encodeFrame(5, CODE_DATA, std::vector<uint8_t>(150, 'a')));
  s->send(encodeFrame(5, CODE_DATA, asBytes("second")));
  s->send(encodeFrame(6, CODE_FAILED));
  EXPECT_EQ(s->bufferedAmount(), 156u + 12u + 6u);
  EXPECT_EQ(s->refStreamCount(), 2u);

  ASSERT_TRUE(test::runUntil(io, [&] { return s->bufferedAmount() == 0 && s->refStreamCount() == 0; }));
  EXPECT_EQ(seen.drains, 1);
  std::vector<std::string> bodies;
  for (const auto& r : server.requests())
    if (r.method() == boost::beast::http::verb::post) bodies.push_back(r.body().substr(6));
  ASSERT_EQ(bodies.size(), 3u);
  // Ref 5's frames in the order written, the second only once the first
  // was answered; ref 6 did not wait for them.
  const auto at = [&](const std::string& body) {
    return std::find(bodies.begin(), bodies.end(), body) - bodies.begin();
  };
  EXPECT_LT(at(std::string(150, 'a')), at("second"));
  EXPECT_LT(at(""), at("second"));
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(SseSocketTest, AnAttemptFailsWithAnErrorAloneAnOpenTransportWithAnErrorAndAClose) {
  {
    TestHttpServer refusing(io, [](const test::Request&) { return test::answer(503, ""); });
    Seen seen;
    auto s = socket(refusing.port(), seen);
    ASSERT_TRUE(test::runUntil(io, [&] { return !seen.errors.empty(); }));
    EXPECT_EQ(seen.errors, std::vector<std::string>{"Unexpected server response: 503"});
    EXPECT_EQ(seen.closes, 0);
    EXPECT_EQ(s->readyState(), net::MessageChannel::ReadyState::Closed);
  }
  {
    TestHttpServer ending(io, [](const test::Request&) { return eventStream("", false); });
    Seen seen;
    auto s = socket(ending.port(), seen);
    ASSERT_TRUE(test::runUntil(io, [&] { return seen.closes > 0; }));
    EXPECT_TRUE(seen.opened);
    EXPECT_EQ(seen.errors, std::vector<std::string>{"SSE Error"});
    EXPECT_EQ(seen.closes, 1);
  }
}

}  // namespace
}  // namespace qv
