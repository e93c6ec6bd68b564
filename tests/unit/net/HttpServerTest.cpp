// The HTTP server: answers in order and later from the loop, bodies over
// the limit, requests that cannot be read, closing with open connections,
// HTTPS with an identity loaded from PEM files.

#include "net/HttpServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "../support/TestHttpServer.hpp"
#include "net/HttpClient.hpp"
#include "net/TlsClient.hpp"
#include "net/TlsServer.hpp"

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A client that writes raw bytes and keeps everything it reads.
struct RawClient {
  // The server must already be listening. The blocking connect succeeds without the loop running,
  // because the system completes it from the listen queue. Reading starts at once so that a close
  // by the server is noticed even when nothing was sent.
  RawClient(asio::io_context& io, uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    read();
  }
  void send(std::string bytes) {
    // The write finishes later, on the loop, so its handler keeps the bytes alive until then.
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(socket, asio::buffer(*data), [data](const boost::system::error_code&, size_t) {});
  }
  // Reads again after each success, so one read is pending at a time and chunk is not shared. The
  // handlers hold this, so the client must not be moved or destroyed while the loop still runs.
  void read() {
    socket.async_read_some(asio::buffer(chunk), [this](const boost::system::error_code& ec, size_t n) {
      // Done before the error is looked at, so bytes delivered together with an error are kept.
      received.append(chunk.data(), n);
      if (ec) {
        closed = true;
        return;
      }
      read();
    });
  }
  bool has(const std::string& text) const { return received.find(text) != std::string::npos; }

  tcp::socket socket;
  std::array<char, 4096> chunk{};
  std::string received;
  bool closed = false;
};

// Sets no length: the Content-Length the tests look for is added on the way out.
ServerResponse textAnswer(unsigned status, std::string body) {
  ServerResponse res;
  res.result(status);
  res.set("Content-Type", "text/plain");
  res.body() = std::move(body);
  return res;
}

TEST(HttpServer, AnswersInOrderLaterFromTheLoopAndWithoutBodyForHead) {
  asio::io_context io;
  asio::steady_timer later(io);
  std::vector<std::string> seen;
  HttpServer server(io, {}, [&](const std::shared_ptr<HttpExchange>& ex) {
    seen.emplace_back(ex->request().target());
    if (ex->request().target() == "/slow") {
      later.expires_after(30ms);
      // The timer's handler holds the exchange, which keeps it alive after the request handler has
      // returned without answering.
      later.async_wait([ex](const boost::system::error_code&) { ex->respond(textAnswer(200, "A")); });
      return;
    }
    ex->respond(textAnswer(200, "BB"));
  });
  // listen returns an error that is false on success. It comes before port is asked for, because
  // the clients need the port actually bound.
  ASSERT_FALSE(server.listen());
  RawClient client(io, server.port());
  // Both requests at once: the second is read only after the first is answered.
  client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nHEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
  // The HEAD answer announces the 2 bytes of "BB" without sending them, so its head is the last
  // thing to wait for.
  ASSERT_TRUE(test::runUntil(io, [&] { return client.has("Content-Length: 2\r\n\r\n"); }));
  const auto first = client.received.find("\r\n\r\nA");
  const auto second = client.received.find("Content-Length: 2");
  ASSERT_NE(first, std::string::npos) << client.received;
  // The slow answer still comes first, although the second request was already waiting and could
  // be answered at once.
  EXPECT_LT(first, second);
  EXPECT_FALSE(client.has("BB"));
  EXPECT_EQ(seen, (std::vector<std::string>{"/slow", "/head"}));
  // The connection stays open for the next request.
  EXPECT_FALSE(client.closed);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HttpServer, BodiesOverTheLimitAreNotReadAndTheConnectionClosesAfterTheAnswer) {
  struct Case {
    const char* name;
    std::string request;
  };
  // 150 KiB is 153600 bytes against a limit of 102400. The first case announces 200000 bytes and
  // sends none, so it must be refused from the head alone. The chunked case announces no size, so
  // crossing the limit shows only while reading.
  const std::string big(150 * 1024, 'x');
  const std::vector<Case> cases{
      {"a length over the limit", "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"},
      {"a chunked body that grows over it",
       "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunk(big) + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Optional, so that a handler that was never called differs from one that saw false.
    std::optional<bool> tooLarge;
    HttpServerOptions options;
    options.bodyLimit = 100 * 1024;
    HttpServer server(io, options, [&](const std::shared_ptr<HttpExchange>& ex) {
      tooLarge = ex->bodyTooLarge();
      EXPECT_TRUE(ex->request().body().empty());
      // The handler still runs for an oversized body and chooses the status itself; the server
      // supplies the flag and the empty body.
      ex->respond(textAnswer(413, "too large"));
    });
    ASSERT_FALSE(server.listen());
    RawClient client(io, server.port());
    client.send(c.request);
    // The client does not close, so this wait ends only if the server closes after its answer.
    ASSERT_TRUE(test::runUntil(io, [&] { return client.closed; })) << c.name;
    EXPECT_EQ(tooLarge, std::optional<bool>(true)) << c.name;
    EXPECT_TRUE(client.has("HTTP/1.1 413 Payload Too Large\r\n")) << c.name << client.received;
    EXPECT_TRUE(client.has("Connection: close\r\n")) << c.name;
  }
}

TEST(HttpServer, AClientThatExpectsContinueIsToldToSendItsBody) {
  asio::io_context io;
  std::string body;
  HttpServer server(io, {}, [&](const std::shared_ptr<HttpExchange>& ex) {
    body = ex->request().body();
    ex->respond(textAnswer(200, "ok"));
  });
  ASSERT_FALSE(server.listen());
  RawClient client(io, server.port());
  // Only the head is sent. The five bytes follow once the interim answer has arrived, so a server
  // that silently waited for the body would stall here.
  client.send("POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(test::runUntil(io, [&] { return client.has("HTTP/1.1 100 Continue\r\n\r\n"); }));
  client.send("hello");
  ASSERT_TRUE(test::runUntil(io, [&] { return client.has("\r\n\r\nok"); }));
  EXPECT_EQ(body, "hello");
}

TEST(HttpServer, ARequestThatCannotBeReadGetsABare400) {
  asio::io_context io;
  bool handled = false;
  HttpServer server(io, {}, [&](const std::shared_ptr<HttpExchange>&) { handled = true; });
  ASSERT_FALSE(server.listen());
  RawClient client(io, server.port());
  client.send("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(test::runUntil(io, [&] { return client.closed; }));
  // Compared in full: no body, no further headers and nothing after them. The handler is not
  // involved, since there is no request to hand over.
  EXPECT_EQ(client.received, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(handled);
}

TEST(HttpServer, StoppingClosesTheOpenConnectionsAndAnswersStillPendingGoNowhere) {
  asio::io_context io;
  // Keeps the unanswered exchange beyond the life of its connection.
  std::shared_ptr<HttpExchange> pending;
  HttpServer server(io, {}, [&](const std::shared_ptr<HttpExchange>& ex) {
    if (ex->request().target() == "/wait") {
      pending = ex;
      return;
    }
    ex->respond(textAnswer(200, "ok"));
  });
  ASSERT_FALSE(server.listen());
  RawClient idle(io, server.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient waiting(io, server.port());
  waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both states must be reached before stopping: one connection answered and kept open, the other
  // with its request still in the handler's hands.
  ASSERT_TRUE(test::runUntil(io, [&] { return idle.has("\r\n\r\nok") && pending; }));
  EXPECT_EQ(server.connectionCount(), 2u);

  server.stop();
  EXPECT_FALSE(server.listening());
  // The count is zero as soon as stop returns, before the loop runs again. The clients learn of
  // the close only in the wait below.
  EXPECT_EQ(server.connectionCount(), 0u);
  bool afterSent = false;
  // Answering after the stop is allowed. The callback still runs although nothing is sent, so code
  // that waits for it to clean up does not hang.
  pending->respond(textAnswer(200, "late"), [&] { afterSent = true; });
  ASSERT_TRUE(test::runUntil(io, [&] { return idle.closed && waiting.closed && afterSent; }));
  EXPECT_FALSE(waiting.has("late"));
}

TEST(HttpServer, HttpsPresentsTheIdentityLoadedFromItsFiles) {
  const auto& certs = test::testCertificates();
  auto identity = loadTlsServerIdentity(certs.serverPem, certs.serverKey);
  // A failed load leaves the context null and puts the reason in why, which is printed here.
  ASSERT_TRUE(identity.context) << identity.why;

  asio::io_context io;
  HttpServerOptions options;
  options.tls = identity.context;
  HttpServer server(io, options, [](const std::shared_ptr<HttpExchange>& ex) {
    ex->respond(textAnswer(200, "secure " + std::string(ex->request().target())));
  });
  ASSERT_FALSE(server.listen());
  // The client is given the test authority's certificate, since the server's certificate does not
  // come from a public one.
  auto client = makeTlsClientContext(test::readText(certs.caPem));
  HttpRequest req;
  req.target = {"localhost", std::to_string(server.port()), Scheme::Https, ""};
  req.path = "/check";
  bool done = false;
  HttpResponse response;
  std::optional<HttpFailure> failure;
  sendHttpRequest(io.get_executor(), *client, directStreamOpener(), req,
                  [&](std::optional<HttpFailure> f, HttpResponse r) {
                    failure = f;
                    response = std::move(r);
                    done = true;
                  });
  ASSERT_TRUE(test::runUntil(io, [&] { return done; }));
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(response.body, "secure /check");
}

TEST(HttpServer, AnIdentityThatCannotBeLoadedSaysWhy) {
  const auto& certs = test::testCertificates();
  struct Case {
    std::string cert, key, why;
  };
  // The chain is loaded before the key, so each of the first two rows breaks one step. In the
  // third both files exist but do not belong together, and the trailing ": " requires that a
  // reason follows the path.
  const std::vector<Case> cases{
      {certs.dir + "/missing.pem", certs.serverKey, "cannot load the certificate chain " + certs.dir + "/missing.pem"},
      {certs.serverPem, certs.dir + "/missing.key", "cannot load the private key " + certs.dir + "/missing.key"},
      // Another certificate's key.
      {certs.serverPem, certs.dir + "/ca.key", "cannot load the private key " + certs.dir + "/ca.key: "},
  };
  for (const auto& c : cases) {
    auto identity = loadTlsServerIdentity(c.cert, c.key);
    EXPECT_FALSE(identity.context);
    // Searched for as a part of the message, because the text after the path comes from the system
    // or the TLS library and can vary.
    EXPECT_NE(identity.why.find(c.why), std::string::npos) << identity.why;
  }
}

}  // namespace
}  // namespace qv::net
