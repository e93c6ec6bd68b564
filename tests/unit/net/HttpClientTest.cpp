// The HTTP client against a scripted server: how answers of every shape are
// read, the inactivity time-out, and the routing hook.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <optional>

#include "../support/TestHttpServer.hpp"
#include "net/HttpClient.hpp"
#include "net/TlsClient.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::chunk;
using test::Piece;
using test::Reply;
using test::TestHttpServer;

// What the completion handler of one exchange reported. An empty failure means success only when
// called is true, since both start out empty.
struct Done {
  bool called = false;
  std::optional<HttpFailure> failure;
  HttpResponse response;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequest get(const TestHttpServer& server, const std::string& path) {
    HttpRequest req;
    req.target = {"127.0.0.1", std::to_string(server.port()), Scheme::Http, server.url(path)};
    req.path = path;
    return req;
  }

  // Starts the request and runs the loop until its handler has been called, so tests read as if
  // the call were synchronous. If the wait gives up, the test is marked failed but still continues
  // with an empty Done.
  Done send(HttpRequest req, const StreamOpener& opener = directStreamOpener()) {
    // Shared with the handler, which may still be called after send has returned: by a late
    // opener, or after a wait that gave up. A local variable would then be gone.
    auto done = std::make_shared<Done>();
    sendHttpRequest(io.get_executor(), tls, opener, std::move(req),
                    [done](std::optional<HttpFailure> f, HttpResponse r) {
                      EXPECT_FALSE(done->called) << "the handler runs once";
                      done->called = true;
                      done->failure = f;
                      done->response = std::move(r);
                    });
    EXPECT_TRUE(test::runUntil(io, [&] { return done->called; }));
    return *done;
  }

  boost::asio::io_context io;
  std::shared_ptr<boost::asio::ssl::context> tlsOwner = makeTlsClientContext("");
  // Declared after tlsOwner because members are initialised in that order and this reference binds
  // to what tlsOwner holds.
  boost::asio::ssl::context& tls = *tlsOwner;
};

TEST_F(HttpClientTest, ReadsAnswersOfEveryShape) {
  // The odd 7 bytes keep the size from being a multiple of the chunk size: 3145735 bytes become 31
  // chunks of 100000 and a last one of 45735.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  std::string chunkedBig;
  for (size_t i = 0; i < big.size(); i += 100000) chunkedBig += chunk(big.substr(i, 100000));
  // A row has either a body or a failStage, and the checks below rely on that. The HEAD and 204
  // rows leave the connection open, so the client must finish from the head alone; waiting for the
  // 10 announced bytes would never end. The row closed in the body delivers 5 of 100 bytes, which
  // must not pass as a short success.
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    unsigned status;
    std::optional<std::string> body;  // expected; none means a failure
    std::optional<FailStage> failStage;
  } cases[] = {
      {"content-length", "GET", answer(200, "{\"a\":1}"), 200, "{\"a\":1}", {}},
      {"chunked, large",
       "GET",
       Reply{{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBig + "0\r\n\r\n"}}},
       200,
       big,
       {}},
      {"ends with the connection", "GET", Reply{{{0ms, "HTTP/1.1 200 OK\r\n\r\nuntil close"}}}, 200, "until close", {}},
      {"head announces a body it has not",
       "HEAD",
       Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}}, true},
       200,
       "",
       {}},
      {"204", "GET", Reply{{{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}}, true}, 204, "", {}},
      {"closed before answering", "GET", Reply{}, 0, {}, FailStage::ReceiveHead},
      {"closed in the body",
       "GET",
       Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}}},
       0,
       {},
       FailStage::ReceiveBody},
      {"not HTTP", "GET", Reply{{{0ms, "SSH-2.0-OpenSSH\r\n\r\n"}}}, 0, {}, FailStage::ReceiveHead},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(io, [&](const test::Request&) { return c.reply; });
    auto req = get(server, "/x");
    req.method = c.method;
    Done d = send(req);
    if (c.body) {
      ASSERT_FALSE(d.failure) << d.failure->ec.message();
      EXPECT_EQ(d.response.status, c.status);
      EXPECT_EQ(d.response.body.size(), c.body->size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text; the size
      // check before it gives the readable hint.
      EXPECT_TRUE(d.response.body == *c.body);
    } else {
      ASSERT_TRUE(d.failure);
      EXPECT_EQ(d.failure->stage, *c.failStage);
      // A connection closed by the server must not look like an expired timer, although both end
      // the exchange early.
      EXPECT_FALSE(d.failure->timedOut);
    }
  }
}

TEST_F(HttpClientTest, SendsLargeBodiesAndTheHeadersItAdds) {
  TestHttpServer server(io, [](const test::Request&) { return answer(200, "ok"); });
  const std::string body(2 * 1024 * 1024, 'b');
  // The same 2 MiB body goes out once with a length and once in chunks, and the server must see
  // identical content.
  for (bool chunked : {false, true}) {
    auto req = get(server, "/up?x=1");
    req.method = "POST";
    req.body = body;
    req.chunked = chunked;
    req.headers = {{"Content-type", "application/json"}};
    Done d = send(req);
    ASSERT_FALSE(d.failure);
    const auto& seen = server.requests().back();
    EXPECT_EQ(seen.target(), "/up?x=1");
    EXPECT_TRUE(seen.body() == body);
    // The port belongs in Host because it is not the default one for the scheme.
    EXPECT_EQ(seen[boost::beast::http::field::host], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[boost::beast::http::field::connection], "close");
    EXPECT_EQ(seen["Content-type"], "application/json");
    EXPECT_EQ(seen.chunked(), chunked);
    // Exactly one kind of framing is announced: a length or chunked coding, not both and not
    // neither.
    EXPECT_EQ(seen.has_content_length(), !chunked);
  }
}

TEST_F(HttpClientTest, InactivityTimeOutRestartsWithEveryProgress) {
  // Six pieces 150 ms apart take longer than the 600 ms limit in all, but
  // the connection is never idle that long.
  Reply trickle{{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}}};
  for (int i = 0; i < 6; ++i) trickle.pieces.push_back({150ms, chunk("piece" + std::to_string(i))});
  trickle.pieces.push_back({0ms, "0\r\n\r\n"});
  TestHttpServer slow(io, [&](const test::Request&) { return trickle; });
  auto req = get(slow, "/slow");
  // The pieces need 6 × 150 = 900 ms, so a deadline for the whole exchange would expire at about
  // the fourth one and lose the rest.
  req.inactivityTimeout = 600ms;
  Done d = send(req);
  ASSERT_FALSE(d.failure);
  EXPECT_EQ(d.response.body, "piece0piece1piece2piece3piece4piece5");

  // A server that goes silent after part of the answer.
  TestHttpServer silent(io, [](const test::Request&) {
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart"}}, true};
  });
  req = get(silent, "/silent");
  req.inactivityTimeout = 150ms;
  d = send(req);
  ASSERT_TRUE(d.failure);
  EXPECT_TRUE(d.failure->timedOut);
  // The head and 4 of the 50 bytes had arrived, so the stage names the body and not the head.
  EXPECT_EQ(d.failure->stage, FailStage::ReceiveBody);
  // The server notices the closed socket only when the loop runs again, which may be after the
  // handler was called.
  EXPECT_TRUE(test::runUntil(io, [&] { return silent.closedByClient() == 1; })) << "the connection is closed";
}

TEST_F(HttpClientTest, CancellationAndBodyLimitEndTheExchange) {
  // A server that goes silent after part of the answer: the caller gives up.
  TestHttpServer silent(io, [](const test::Request&) {
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart"}}, true};
  });
  boost::asio::cancellation_signal cancel;
  // Armed before send, because send does not return until the exchange is over. The signal has to
  // outlive the request that holds its slot.
  boost::asio::steady_timer giveUp(io, 100ms);
  giveUp.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::all); });
  auto req = get(silent, "/silent");
  req.cancel = cancel.slot();
  Done d = send(req);
  ASSERT_TRUE(d.failure);
  // A caller that gives up gets operation_aborted with timedOut unset, which keeps its own
  // decision apart from the inactivity limit.
  EXPECT_EQ(d.failure->ec, boost::asio::error::operation_aborted);
  EXPECT_FALSE(d.failure->timedOut);
  EXPECT_TRUE(test::runUntil(io, [&] { return silent.closedByClient() == 1; })) << "the connection is closed";
  // A signal emitted after the end finds nothing to cancel.
  cancel.emit(boost::asio::cancellation_type::all);
  // Runs whatever the late emit may have queued. A second call of the handler would then trip the
  // check inside send.
  io.restart();
  io.poll();

  // A body longer than the limit, announced or chunked, is refused.
  for (bool chunked : {false, true}) {
    const std::string body(100, 'x');
    TestHttpServer big(io, [&](const test::Request&) {
      if (!chunked) return test::answer(200, body);
      return Reply{{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              test::chunk(body) + "0\r\n\r\n"}}};
    });
    req = get(big, "/big");
    // One byte below the size of the body. The limit is inclusive: 99 refuses the 100 bytes and
    // 100 accepts them. For the chunked answer only the content counts, not the chunk sizes and
    // line ends around it.
    req.bodyLimit = 99;
    d = send(req);
    ASSERT_TRUE(d.failure) << chunked;
    EXPECT_EQ(d.failure->ec, boost::beast::http::error::body_limit) << chunked;
    req = get(big, "/big");
    req.bodyLimit = 100;
    d = send(req);
    EXPECT_FALSE(d.failure) << chunked;
    EXPECT_EQ(d.response.body, body);
  }
}

TEST_F(HttpClientTest, TimeOutStopsAnOpenerThatHangs) {
  bool cancelled = false;
  OpenHandler pending;
  StreamOpener hanging = [&](boost::asio::any_io_executor, const StreamTarget&, boost::asio::cancellation_slot slot,
                             OpenHandler done) {
    // Keeping the handler without calling it leaves the request stuck in its opening stage, with
    // no connection attempt made to the address below.
    pending = std::move(done);
    // The time-out has to reach the opener through this slot; otherwise a real connection attempt
    // would go on after the request had failed.
    slot.assign([&](boost::asio::cancellation_type) { cancelled = true; });
  };
  HttpRequest req;
  req.target = {"192.0.2.1", "80", Scheme::Http, "http://192.0.2.1/"};
  req.inactivityTimeout = 100ms;
  Done d = send(req, hanging);
  ASSERT_TRUE(d.failure);
  EXPECT_TRUE(d.failure->timedOut);
  EXPECT_EQ(d.failure->stage, FailStage::Open);
  EXPECT_TRUE(cancelled);
  // A late answer of the opener is dropped (the handler ran once).
  pending(boost::asio::error::operation_aborted, OpenedStream{boost::asio::ip::tcp::socket(io), false, {}});
  // Lets anything the late answer queued run, so that a second call of the request's handler would
  // be noticed.
  io.restart();
  io.poll();
}

TEST_F(HttpClientTest, RouteCanAskForTheForwardProxyForm) {
  // The "proxy" is the test server; the target is elsewhere.
  TestHttpServer proxy(io, [](const test::Request&) { return answer(200, "via proxy"); });
  // Ignores the target it is given and connects to the proxy, then marks the opened stream so that
  // the request is written for a proxy.
  StreamOpener viaProxy = [&](boost::asio::any_io_executor ex, const StreamTarget&, boost::asio::cancellation_slot slot,
                              OpenHandler done) {
    StreamTarget p{"127.0.0.1", std::to_string(proxy.port()), Scheme::Http, ""};
    directStreamOpener()(ex, p, slot, [done](boost::system::error_code ec, OpenedStream s) {
      // Makes the request line carry the full URL of the target instead of only "/p?q=1".
      s.absoluteForm = true;
      s.extraHeaders = {{"Proxy-Authorization", "Basic dTpw"}};
      done(ec, std::move(s));
    });
  };
  HttpRequest req;
  req.target = {"target.example", "8080", Scheme::Http, "http://target.example:8080/p?q=1"};
  req.path = "/p?q=1";
  Done d = send(req, viaProxy);
  ASSERT_FALSE(d.failure);
  EXPECT_EQ(d.response.body, "via proxy");
  const auto& seen = proxy.requests().at(0);
  EXPECT_EQ(seen.target(), "http://target.example:8080/p?q=1");
  // Host names the target, not the proxy that the socket is connected to.
  EXPECT_EQ(seen[boost::beast::http::field::host], "target.example:8080");
  EXPECT_EQ(seen["Proxy-Authorization"], "Basic dTpw");
}

TEST_F(HttpClientTest, ConnectionFailuresReportTheOpenStage) {
  HttpRequest req;
  req.target = {"127.0.0.1", std::to_string(test::refusedPort(io)), Scheme::Http, ""};
  Done d = send(req);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->stage, FailStage::Open);
  // The opener's error code comes through unchanged, so callers can tell a refusal from other
  // failures.
  EXPECT_EQ(d.failure->ec, boost::asio::error::connection_refused);
}

}  // namespace
}  // namespace qv::net
