// The WebSocket client against a small synchronous server on a thread of
// its own: message boundaries, failed attempts, closes and back-pressure.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <thread>

#include "net/ConnectErrors.hpp"
#include "net/WebSocketClient.hpp"

namespace qv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Accepts one connection and runs `session` on it in a thread.
class TestServer {
 public:
  using Session = std::function<void(tcp::socket&)>;

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread has reached accept.
  explicit TestServer(Session session) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, session] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (!ec) session(socket);
    });
  }
  // Waits for the session, which therefore has to end by itself. The tests declare the server
  // before the io_context and the client: those are destroyed first, which drops the connection
  // and ends a session's last read.
  ~TestServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }

  uint16_t port = 0;

 private:
  // Never run: the server makes blocking calls only. It is declared before acceptor_, which is
  // built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Accepts the upgrade, with deflate enabled unless asked not to.
std::unique_ptr<websocket::stream<tcp::socket>> acceptWebSocket(tcp::socket& socket, bool deflate = true) {
  // The socket moves into the stream, so the session must go on with the returned pointer and
  // leave its own socket alone.
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
  websocket::permessage_deflate pmd;
  // Compression is used when both sides agree to it. With false the server's answer does not
  // accept the client's offer, and the messages travel uncompressed.
  pmd.server_enable = deflate;
  ws->set_option(pmd);
  ws->accept();
  // Beast sends text messages by default; this marks what the server writes from here on as
  // binary.
  ws->binary(true);
  return ws;
}

// What the client reported, in order for each kind. The handlers run inside the test's own calls
// to the loop, on the test's thread, so no lock is needed.
struct Events {
  int opens = 0;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<ChannelError> errors;
  std::vector<int> closes;
  int drains = 0;
};

// Returns a client that has its handlers but is not started, so a test can still change it or
// close it before start. The handlers hold ev by reference: it must outlive the channel and is
// declared before it in each test.
std::shared_ptr<MessageChannel> client(asio::io_context& io, uint16_t port, Events& ev,
                                       const std::function<void(WebSocketClientOptions&)>& adjust = {}) {
  WebSocketClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.target = "/ws/key/8.9?reconnect=false";
  if (adjust) adjust(o);
  auto c = makeWebSocketClient(io.get_executor(), std::move(o));
  MessageChannel::Handlers h;
  h.onopen = [&ev] { ++ev.opens; };
  // The span is just a view of the bytes, so they are copied to be compared later.
  h.onmessage = [&ev](std::span<const uint8_t> m) { ev.messages.emplace_back(m.begin(), m.end()); };
  h.onerror = [&ev](const ChannelError& e) { ev.errors.push_back(e); };
  h.onclose = [&ev](int code) { ev.closes.push_back(code); };
  h.ondrain = [&ev] { ++ev.drains; };
  c->setHandlers(std::move(h));
  return c;
}

// Runs the loop until `done` holds (checked every few ms); gives up after a
// minute, which only a fault (or a very slow sanitizer build) reaches.
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < end) {
    // A loop that ran out of work stays stopped, and run_for would then return at once without
    // running anything posted since.
    io.restart();
    // Short turns, because the condition may depend on the server's thread, which does not wake
    // this loop.
    io.run_for(std::chrono::milliseconds(5));
  }
  // A failed ASSERT leaves this function only; the test that called it goes on with its next line.
  ASSERT_TRUE(done()) << "timed out";
}

// Gives a repeatable pattern that wraps at 256: bytes(3, 2) is 2, 33, 64. Different seeds make
// messages that were swapped show up.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

TEST(WebSocketClient, MessagesKeepTheirBoundariesBothWays) {
  // An empty message, a tiny one and two above 65535 bytes, in an order where a small one is
  // followed by much larger ones.
  const std::vector<std::vector<uint8_t>> sent{bytes(0, 1), bytes(6, 2), bytes(200000, 3), bytes(70000, 4)};
  std::vector<std::vector<uint8_t>> received;
  std::string target, origin, protocol, extensions;
  TestServer server([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read by hand to keep its headers for the checks; accept then has to
    // be given this request, since its bytes are gone from the socket.
    http::read(s, buf, req);
    target = std::string(req.target());
    origin = std::string(req[http::field::origin]);
    protocol = std::string(req[http::field::sec_websocket_protocol]);
    extensions = std::string(req[http::field::sec_websocket_extensions]);
    websocket::stream<tcp::socket> ws(std::move(s));
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws.set_option(pmd);
    ws.accept(req);
    for (size_t i = 0; i < sent.size(); ++i) {
      beast::flat_buffer in;
      ws.read(in);
      auto d = in.cdata();
      // A flat_buffer keeps its content in one piece, so a pointer and a size cover the whole
      // message.
      received.emplace_back(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
    }
    ws.binary(true);
    for (const auto& m : sent) ws.write(asio::buffer(m));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    // Holds the connection open until the client closes. The error goes into ec, because an
    // exception leaving the thread's function would end the program.
    ws.read(rest, ec);
  });
  asio::io_context io;
  Events ev;
  auto c = client(io, server.port, ev);
  c->start();
  runUntil(io, [&] { return ev.opens == 1; });
  for (const auto& m : sent) {
    // The way of a queued message: take a buffer from the channel, fill it, and give it back by
    // moving it into send.
    auto buf = c->acquireBuffer();
    buf.assign(m.begin(), m.end());
    c->send(std::move(buf));
  }
  runUntil(io, [&] { return ev.messages.size() == sent.size(); });
  EXPECT_EQ(ev.messages, sent);
  c->close();
  runUntil(io, [&] { return c->isClosingOrClosed(); });
  io.restart();
  // Gives the close time to go out, and a wrongly reported close time to arrive before closes is
  // checked.
  io.run_for(std::chrono::milliseconds(100));
  // The server filled this list before it wrote its first message, and all of its messages have
  // arrived by now.
  EXPECT_EQ(received, sent);
  EXPECT_EQ(target, "/ws/key/8.9?reconnect=false");
  // Beast gives an empty string for a header that is not there: the client sends neither an Origin
  // nor a subprotocol.
  EXPECT_EQ(origin, "");
  EXPECT_EQ(protocol, "");
  EXPECT_EQ(extensions.rfind("permessage-deflate", 0), 0u) << extensions;
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_TRUE(ev.closes.empty());  // our own close reports nothing
}

TEST(WebSocketClient, FailedAttemptsReportAnErrorAndNoClose) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> serve;
    // Empty where the wording is left open: a connection dropped during the upgrade may show in
    // more than one way, so just the error itself is expected.
    std::string message;
  } cases[] = {
      {"declined upgrade",
       [](tcp::socket& s) {
         beast::flat_buffer buf;
         http::request<http::string_body> req;
         http::read(s, buf, req);
         http::response<http::string_body> res{http::status::forbidden, 11};
         res.prepare_payload();
         http::write(s, res);
       },
       "Unexpected server response: 403"},
      {"connection dropped during the upgrade", [](tcp::socket& s) { s.close(); }, ""},
  };
  for (const auto& c : cases) {
    TestServer server(c.serve);
    asio::io_context io;
    Events ev;
    auto ch = client(io, server.port, ev);
    ch->start();
    runUntil(io, [&] { return !ev.errors.empty(); });
    if (!c.message.empty()) {
      EXPECT_EQ(ev.errors[0].message, c.message) << c.name;
    }
    EXPECT_EQ(ch->readyState(), MessageChannel::ReadyState::Closed) << c.name;
    EXPECT_EQ(ev.opens, 0) << c.name;
    io.restart();
    // Some more turns after the error, so that a close reported late would still be caught.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ev.closes.empty()) << c.name;
  }

  // Nothing listening.
  uint16_t freePort;
  {
    // Binds a port the system picks and releases it at the end of the block. The number is then
    // valid, but nobody listens on it.
    asio::io_context tmp;
    tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
  asio::io_context io;
  Events ev;
  auto ch = client(io, freePort, ev);
  ch->start();
  runUntil(io, [&] { return !ev.errors.empty(); });
  EXPECT_EQ(ev.errors[0].message, "connect ECONNREFUSED 127.0.0.1:" + std::to_string(freePort));
  EXPECT_EQ(errorCodeName(ev.errors[0].code), "ECONNREFUSED");
  EXPECT_TRUE(ev.closes.empty());
}

// The stream comes from the route the caller gives (a proxy tunnel, say).
TEST(WebSocketClient, OpensThroughTheGivenRouteAndGivesItUp) {
  // What the client asked of the route, whether it gave the attempt up, and the completion handler
  // of an attempt that is held open.
  struct Route {
    std::vector<StreamTarget> asked;
    bool cancelled = false;
    OpenHandler pending;
  };
  // A route that answers at once with `failure`, or holds the attempt until
  // it is cancelled.
  auto routeOf = [](Route& r, std::optional<std::string> failure) {
    // Keeps r by reference, so the Route must outlive the client's attempt; the failure text is
    // copied.
    return
        [&r, failure](asio::any_io_executor ex, const StreamTarget& t, asio::cancellation_slot slot, OpenHandler done) {
          r.asked.push_back(t);
          if (failure) {
            // Posted rather than called here, so the handler does not run while the client is
            // still inside its call to the route.
            return asio::post(ex, [ex, done, failure] {
              done(asio::error::connection_refused, OpenedStream(tcp::socket(ex), false, {}, *failure));
            });
          }
          // Stored so that the attempt stays open. The cancellation below moves it out again and
          // posts it with operation_aborted, so an attempt that is given up still gets its one
          // completion.
          r.pending = std::move(done);
          slot.assign([&r, ex](asio::cancellation_type) {
            r.cancelled = true;
            asio::post(ex, [ex, done = std::move(r.pending)] {
              done(asio::error::operation_aborted, OpenedStream(tcp::socket(ex)));
            });
          });
        };
  };

  {  // A refusal the route words itself is the attempt's error.
    asio::io_context io;
    Events ev;
    Route r;
    // Port 4321 is never dialled: the route takes the place of the connect, and the number just
    // has to turn up in what it is asked for.
    auto ch = client(io, 4321, ev, [&](WebSocketClientOptions& o) { o.open = routeOf(r, "The proxy refused"); });
    ch->start();
    runUntil(io, [&] { return !ev.errors.empty(); });
    ASSERT_EQ(r.asked.size(), 1u);
    EXPECT_EQ(r.asked[0].host, "127.0.0.1");
    EXPECT_EQ(r.asked[0].port, "4321");
    EXPECT_EQ(r.asked[0].scheme, Scheme::Http);
    EXPECT_EQ(r.asked[0].url, "http://127.0.0.1:4321/ws/key/8.9?reconnect=false");
    EXPECT_EQ(ev.errors[0].message, "The proxy refused");
    EXPECT_TRUE(ev.closes.empty());
  }
  {  // A route that never answers is given up when the opening times out.
    asio::io_context io;
    Events ev;
    Route r;
    auto ch = client(io, 4321, ev, [&](WebSocketClientOptions& o) {
      o.open = routeOf(r, std::nullopt);
      // Short enough for the test, and the sole thing that can end this attempt, as the route
      // never answers by itself.
      o.openTimeout = std::chrono::milliseconds(50);
    });
    ch->start();
    runUntil(io, [&] { return !ev.errors.empty(); });
    EXPECT_TRUE(r.cancelled);
    // Cancelling makes the route complete with operation_aborted, but the user has to read of the
    // timeout and not of that.
    EXPECT_EQ(ev.errors[0].message, "Opening handshake has timed out");
    EXPECT_EQ(ch->readyState(), MessageChannel::ReadyState::Closed);
  }
  {  // So is one whose connection is closed while it opens; nothing is reported.
    asio::io_context io;
    Events ev;
    Route r;
    auto ch = client(io, 4321, ev, [&](WebSocketClientOptions& o) { o.open = routeOf(r, std::nullopt); });
    ch->start();
    // Waits until the route has been asked, so that the close falls into the opening and not
    // before it.
    runUntil(io, [&] { return r.asked.size() == 1; });
    ch->close();
    runUntil(io, [&] { return r.cancelled; });
    io.restart();
    // Lets the aborted completion that the route posted run; it must not come out as an error now
    // that the caller has closed.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ev.errors.empty());
    EXPECT_EQ(ev.opens, 0);
  }
  {  // A client closed before it starts stays closed: the route is never asked.
    asio::io_context io;
    Events ev;
    Route r;
    // A route that would fail at once: had start asked it, both asked and errors would show it.
    auto ch = client(io, 4321, ev, [&](WebSocketClientOptions& o) { o.open = routeOf(r, "The proxy refused"); });
    ch->close();
    ch->start();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(r.asked.empty());
    EXPECT_TRUE(ev.errors.empty());
    EXPECT_EQ(ch->readyState(), MessageChannel::ReadyState::Closed);
  }
}

TEST(WebSocketClient, ThePeersCloseIsReportedWithItsCode) {
  TestServer server([](tcp::socket& s) {
    auto ws = acceptWebSocket(s);
    // Sends the close frame and waits for the client's answer to it. 4001 lies in the range left
    // to applications, so it can come from nowhere else.
    ws->close(websocket::close_reason(4001));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws->read(rest, ec);
  });
  asio::io_context io;
  Events ev;
  auto c = client(io, server.port, ev);
  c->start();
  runUntil(io, [&] { return !ev.closes.empty(); });
  // Compared as a whole list, so a second report of the same close would fail as well.
  EXPECT_EQ(ev.closes, std::vector<int>{4001});
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_FALSE(c->isOpen());
}

TEST(WebSocketClient, QueuedBytesAndTheLowWaterMark) {
  // With compression the WebSocket stream frames the messages; without, the
  // client frames them into its gathered writes.
  for (const bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflate" : "no deflate");
    std::atomic<bool> startReading{false};
    std::atomic<size_t> bytesRead{0};
    // 48 messages of 256 KiB are 12 MiB, meant to be far more than the socket buffers and the 1
    // MiB mark hold together.
    const size_t total = 48 * 256 * 1024;
    TestServer server([&](tcp::socket& s) {
      auto ws = acceptWebSocket(s, deflate);
      while (!startReading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      while (bytesRead < total) {
        beast::flat_buffer in;
        ws->read(in);
        bytesRead += in.size();
      }
      beast::flat_buffer rest;
      boost::system::error_code ec;
      ws->read(rest, ec);
    });
    asio::io_context io;
    Events ev;
    auto c = client(io, server.port, ev);
    // ondrain is due when the waiting bytes fall to this mark from above it, here 1 MiB.
    c->setLowWaterMark(1 << 20);
    c->start();
    runUntil(io, [&] { return ev.opens == 1; });
    // Incompressible data, so the socket buffers fill for real.
    std::vector<uint8_t> chunk(256 * 1024);
    uint32_t x = 12345;
    // A small generator with a fixed start, so each run sends the same bytes. The top byte is
    // taken because the low bits of such a generator repeat after a few steps.
    for (auto& b : chunk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    for (int i = 0; i < 48; ++i) {
      auto buf = c->acquireBuffer();
      buf.assign(chunk.begin(), chunk.end());
      c->send(std::move(buf));
    }
    // Messages sent while less than the low-water mark waits may go to the
    // socket at once; the rest waits, counted.
    EXPECT_LE(c->bufferedAmount(), total);
    EXPECT_GT(c->bufferedAmount(), size_t{1} << 20);
    io.restart();
    // Lets the client write as much as the socket takes while the server is still held back by
    // startReading.
    io.run_for(std::chrono::milliseconds(100));
    // The peer reads nothing: most of it is still queued.
    EXPECT_GT(c->bufferedAmount(), size_t{1} << 20);
    EXPECT_EQ(ev.drains, 0);
    startReading = true;
    runUntil(io, [&] { return c->bufferedAmount() == 0; });
    // One report for the whole fall from about 12 MiB to zero, not one for each message written.
    EXPECT_EQ(ev.drains, 1);
    // An empty queue means that the bytes went to the socket, not that the server has read them;
    // closing before that could cut its loop short.
    runUntil(io, [&] { return bytesRead == total; });
    c->close();
  }
}

TEST(WebSocketClient, AWriterToldToWaitHearsWhenThereIsRoomAgain) {
  // Without compression, messages go straight into the outgoing bytes until
  // they are full; a writer that was told so waits for ondrain instead of
  // queueing copies. With compression every message queues: never a wait.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "no deflate");
    std::atomic<bool> startReading{false};
    std::atomic<size_t> bytesRead{0};
    // The total is not known before the client has filled up, so it starts at the largest value
    // and is set just before the server may read.
    std::atomic<size_t> expected{SIZE_MAX};
    TestServer server([&](tcp::socket& s) {
      auto ws = acceptWebSocket(s, deflate);
      while (!startReading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      while (bytesRead < expected) {
        beast::flat_buffer in;
        boost::system::error_code ec;
        ws->read(in, ec);
        // The client may go away while this read waits; the session then ends quietly, and the
        // server's destructor can join the thread.
        if (ec) return;
        bytesRead += in.size();
      }
    });
    asio::io_context io;
    Events ev;
    auto c = client(io, server.port, ev);
    c->start();
    runUntil(io, [&] { return ev.opens == 1; });
    std::vector<uint8_t> chunk(64 * 1024);
    uint32_t x = 777;
    for (auto& b : chunk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    const uint8_t head[4] = {1, 2, 3, 4};
    size_t sent = 0;
    // Being ready does not promise that a direct send works: with compression trySendNow declines,
    // and the caller has to queue the message with send.
    if (deflate) {
      EXPECT_TRUE(c->readyForDirectSend());
      EXPECT_FALSE(c->trySendNow(head, chunk));
    } else {
      // The peer reads nothing: the socket and then the outgoing bytes fill.
      for (int i = 0; i < 4096 && c->readyForDirectSend(); ++i) {
        ASSERT_TRUE(c->trySendNow(head, chunk));
        // Head and chunk arrive as one message, so each call adds 4 + 65536 = 65540 bytes to what
        // the server will count.
        sent += sizeof head + chunk.size();
        io.restart();
        // Lets the client pass bytes on to the socket between the sends, so that both the socket
        // and the outgoing bytes fill up.
        io.poll();
      }
      ASSERT_FALSE(c->readyForDirectSend());
      // A declined message is not added to sent: the client has not taken it, and the server must
      // not wait for it.
      EXPECT_FALSE(c->trySendNow(head, chunk));
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
      EXPECT_EQ(ev.drains, 0);
    }
    // Set before startReading, so the server's loop sees the final count. With compression nothing
    // was sent, the count is 0 and the session ends at once.
    expected = sent;
    startReading = true;
    if (!deflate) {
      runUntil(io, [&] { return ev.drains >= 1; });
      EXPECT_TRUE(c->readyForDirectSend());
      runUntil(io, [&] { return bytesRead == sent; });
    }
    c->close();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
}

TEST(WebSocketClient, WithoutCompressionMessagesOfEverySizeArriveWholeAndInOrder) {
  // Lengths at each boundary of the frame header's size field, a text
  // message among them, and the server's pings answered in between.
  const std::vector<size_t> sizes{0, 1, 125, 126, 65535, 65536, 65537, 300000, 7};
  std::vector<std::vector<uint8_t>> sent;
  uint32_t x = 7;
  for (size_t n : sizes) {
    std::vector<uint8_t> m(n);
    for (auto& b : m) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    sent.push_back(std::move(m));
  }
  const size_t textAt = 3;
  // Maps each byte to a letter: 200 % 26 is 18, which gives "s". Letters are one byte each, so the
  // length of 126 stays as it was.
  for (auto& b : sent[textAt]) b = static_cast<uint8_t>('a' + b % 26);  // text is UTF-8
  std::vector<std::vector<uint8_t>> received;
  std::vector<bool> wasText;
  std::string extensions;
  std::atomic<int> pongs{0};
  TestServer server([&](tcp::socket& s) {
    auto ws = acceptWebSocket(s, false);
    // Runs inside the server's read calls, so a pong is counted once the server reads on, if need
    // be in the last read after the loop.
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    ws->ping({});
    for (size_t i = 0; i < sent.size(); ++i) {
      beast::flat_buffer in;
      ws->read(in);
      auto d = in.cdata();
      received.emplace_back(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
      wasText.push_back(ws->got_text());
      // The second ping goes out in the middle of the messages, so the pong has to find its place
      // between whole frames.
      if (i == 4) ws->ping({});
    }
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws->read(rest, ec);
  });
  asio::io_context io;
  Events ev;
  auto c = client(io, server.port, ev);
  c->start();
  runUntil(io, [&] { return ev.opens == 1; });
  // Every other binary message is offered in two parts, split at each
  // offset of the masking key, and goes in place (when nothing waits before
  // it) or queued like the others.
  int sentInPlace = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::span<const uint8_t> whole(sent[i]);
    // first and subspan need an offset within the message, hence the min. Message 5, for example,
    // is offered as 5 bytes and 65531 bytes and must arrive as one message of 65536.
    const size_t split = std::min(i % 6, whole.size());
    // When trySendNow declines, it has taken nothing, and the whole message goes through the queue
    // below. Doing both would deliver it twice.
    if (i != textAt && i % 2 == 1 && c->trySendNow(whole.first(split), whole.subspan(split))) {
      ++sentInPlace;
    } else {
      auto buf = c->acquireBuffer();
      buf.assign(sent[i].begin(), sent[i].end());
      if (i == textAt) {
        c->sendText(std::move(buf));
      } else {
        c->send(std::move(buf));
      }
    }
    // Some in one turn of the loop, some in turns of their own.
    if (i % 3 == 2) {
      // After messages 2, 5 and 8, so up to three messages gather before the loop gets to write
      // them.
      io.restart();
      io.poll();
    }
  }
  // Both pings answered before the close (a closing client answers none).
  runUntil(io, [&] { return pongs == 2; });
  c->close();
  runUntil(io, [&] { return c->isClosingOrClosed(); });
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  // Has to be an ASSERT: the loop below indexes received by the positions in sent.
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i], sent[i]) << "message " << i << " of " << sizes[i] << " bytes";
    EXPECT_EQ(wasText[i], i == textAt) << i;
  }
  EXPECT_EQ(pongs, 2);
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_EQ(c->bufferedAmount(), 0u);
  // Without this the test would pass even if each message had been queued and the direct way never
  // used.
  EXPECT_GT(sentInPlace, 0);
}

TEST(WebSocketClient, PausedReadingHoldsMessagesUntilResumed) {
  std::atomic<bool> paused{false};
  TestServer server([&](tcp::socket& s) {
    auto ws = acceptWebSocket(s);
    while (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Three messages of one byte each, 0, 1 and 2, so that a lost or swapped one is seen. The
    // write blocks until it is done, so the temporary vector lives long enough.
    for (uint8_t i = 0; i < 3; ++i) ws->write(asio::buffer(std::vector<uint8_t>{i}));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws->read(rest, ec);
  });
  asio::io_context io;
  Events ev;
  auto c = client(io, server.port, ev);
  c->start();
  runUntil(io, [&] { return ev.opens == 1; });
  // A read is already under way: pausing must still hold its message back.
  c->setReadPaused(true);
  // Released after the client has paused, so none of the three messages can arrive before that.
  paused = true;
  io.restart();
  // Long enough for the messages to reach the client's socket; an empty list then means that they
  // are held back, not that they are still under way.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ev.messages.empty());
  c->setReadPaused(false);
  runUntil(io, [&] { return ev.messages.size() == 3; });
  EXPECT_EQ(ev.messages, (std::vector<std::vector<uint8_t>>{{0}, {1}, {2}}));
  c->close();
}

TEST(WebSocketClient, AfterALargeMessageTheReadBufferIsSmallAgain) {
  for (const bool deflate : {false, true}) {
    // 20 MiB makes the buffer grow far beyond the 1 MiB allowed at the end, and the small message
    // behind it gives the client one more read.
    const auto large = bytes(20u << 20, 5);
    const auto small = bytes(100, 6);
    TestServer server([&](tcp::socket& s) {
      auto ws = acceptWebSocket(s, deflate);
      ws->write(asio::buffer(large));
      ws->write(asio::buffer(small));
      beast::flat_buffer rest;
      boost::system::error_code ec;
      ws->read(rest, ec);
    });
    asio::io_context io;
    Events ev;
    size_t heldWithTheLargeOne = 0;
    auto c = client(io, server.port, ev);
    // Starts from the handlers that client() set and replaces onmessage alone; the others go on
    // filling ev.
    MessageChannel::Handlers h = c->handlers();
    h.onmessage = [&](std::span<const uint8_t> m) {
      // Read inside the handler of the first message, while its bytes are still in use. The buffer
      // must be that large here, or the small capacity checked at the end would prove nothing.
      if (ev.messages.empty()) heldWithTheLargeOne = c->readBufferCapacity();
      ev.messages.emplace_back(m.begin(), m.end());
    };
    c->setHandlers(std::move(h));
    c->start();
    runUntil(io, [&] { return ev.messages.size() == 2; });
    ASSERT_EQ(ev.messages[0], large) << deflate;
    EXPECT_GE(heldWithTheLargeOne, large.size()) << deflate;
    EXPECT_LT(c->readBufferCapacity(), 1u << 20) << deflate;
    c->close();
    // Runs the loop until the close has taken hold, before the next round builds a new server and
    // client.
    runUntil(io, [&] { return c->isClosingOrClosed(); });
  }
}

}  // namespace
}  // namespace qv::net
