/*
 * Runs a scripted HTTP or HTTPS server on the caller's own io_context, so it makes progress only
 * while the test runs that loop, for example through runUntil. An accept loop starts one coroutine
 * per connection; each reads a request, stores it, asks the responder for a Reply and writes its
 * pieces. The counters and requests live in a State shared by the server and its coroutines, so a
 * connection can outlast the server object. For TLS, testServerTls supplies a context from
 * certificates made on first use, and a client has to trust their CA file.
 */
#pragma once
// A small scripted HTTP(S) server on 127.0.0.1 for client tests: it records
// each request and answers with raw bytes, piece by piece, or not at all.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// The delay is waited out before the bytes are written.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct Reply {
  std::vector<Piece> pieces;
  // Keep the connection open after the pieces until the client closes it.
  bool hang = false;
  // Read the next request on the same connection after the pieces.
  bool keepAlive = false;
};

// A complete answer that keeps the connection for the next request.
inline Reply keptAnswer(int status, const std::string& body = "") {
  // The two flags are hang and keepAlive, in that order. The Content-Length tells the client where
  // this answer ends, since the connection does not close after it.
  return Reply{{{std::chrono::milliseconds(0), "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body}},
               false,
               true};
}

// A complete answer with a Content-Length.
inline Reply answer(int status, const std::string& body, const std::string& extraHeaders = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extraHeaders +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return Reply{{{std::chrono::milliseconds(0), head + body}}, false};
}

// One piece of a chunked body, its size in hexadecimal: "hello" gives "5\r\nhello\r\n", and 26
// bytes start with "1a". Empty data gives "0\r\n\r\n", which ends the body.
inline std::string chunk(const std::string& data) {
  std::ostringstream s;
  s << std::hex << data.size() << "\r\n" << data << "\r\n";
  return s.str();
}

class TestHttpServer {
 public:
  using Responder = std::function<Reply(const Request&)>;

  struct State {
    Responder respond;
    std::vector<Request> requests;
    int accepted = 0;
    int closedByClient = 0;
  };

  // Port 0 lets the system choose a free port, which port() reads back. The TLS context is only
  // pointed to and must outlive the server and its connections; null means plain HTTP.
  TestHttpServer(asio::io_context& io, Responder respond, asio::ssl::context* tls = nullptr)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), state_(std::make_shared<State>()), tls_(tls) {
    state_->respond = std::move(respond);
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  // Closing makes the waiting accept complete with an error, on which acceptLoop returns without
  // touching a member again.
  ~TestHttpServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The test certificate names "localhost" only, so a client that checks names needs that passed
  // as the host.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
  }
  // A live reference: the list grows as the loop handles further requests.
  const std::vector<Request>& requests() const { return state_->requests; }
  int accepted() const { return state_->accepted; }
  int closedByClient() const { return state_->closedByClient; }

 private:
  asio::awaitable<void> acceptLoop() {
    // Copied into the coroutine, so connections are given their own share of the state.
    auto state = state_;
    auto* tls = tls_;
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted before any TLS handshake, so a client that rejects the certificate still counts as
      // accepted, though it leaves no request.
      ++state->accepted;
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls);
        // Spawned, not awaited, so that a slow or hanging connection does not keep the next one
        // from being accepted.
        asio::co_spawn(acceptor_.get_executor(), serveTls(state, stream), asio::detached);
      } else {
        auto stream = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        asio::co_spawn(acceptor_.get_executor(), serve(state, stream), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serveTls(std::shared_ptr<State> state,
                                        std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream) {
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(state, stream);
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Stream> stream) {
    boost::system::error_code ec;
    // Kept outside the loop because a read may take in bytes of the following request, which the
    // next round needs. The parser, in contrast, serves one message and is made anew each time.
    boost::beast::flat_buffer buffer;
    Reply reply;
    do {
      http::request_parser<http::string_body> parser;
      // Lifts Beast's default body limit, which would make the read of a large upload fail.
      parser.body_limit(boost::none);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A client that closes between kept-alive requests ends here and is not counted in
      // closedByClient.
      if (ec) co_return;
      state->requests.push_back(parser.release());
      reply = state->respond(state->requests.back());
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (const auto& piece : reply.pieces) {
        // The delay runs from the end of the previous write, not from the request: two pieces of
        // 100 ms each go out at about 100 and 200 ms.
        if (piece.delay.count() > 0) {
          timer.expires_after(piece.delay);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(*stream, asio::buffer(piece.bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    } while (reply.keepAlive);
    // Reached only after a reply without keepAlive, so hang has no effect on a reply that sets
    // both. Without hang the coroutine ends here and the connection closes with its stream.
    if (reply.hang) {
      char byte;
      // Waits for the client to close, which shows as a read error and is counted. A client that
      // sends a byte instead ends the wait uncounted.
      co_await stream->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) ++state->closedByClient;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
  asio::ssl::context* tls_;
};

// Runs the loop until `done` holds; false when it did not within `limit`.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so one that already holds returns true without
  // running the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A loop that ran out of work stays stopped, and the next call would return at once without
    // this. The 20 ms bound on the run lets a condition that changes outside the loop be noticed
    // too.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port on 127.0.0.1 that refuses connections.
inline unsigned short refusedPort(asio::io_context& io) {
  // Binding to port 0 finds a free port; the acceptor closes on return, leaving nothing listening
  // there.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A test CA and a server certificate it signed for the name "localhost"
// only, made once per process with the openssl command.
struct TestCertificates {
  std::string dir, caPem, serverPem, serverKey;
};

inline const TestCertificates& testCertificates() {
  // The static's initializer runs once, on the first call; if it throws, the next call tries
  // again.
  static const TestCertificates certs = [] {
    char tpl[] = "/tmp/qv-test-ca-XXXXXX";
    if (!::mkdtemp(tpl)) throw std::runtime_error("mkdtemp failed");
    TestCertificates c{tpl, std::string(tpl) + "/ca.pem", std::string(tpl) + "/server.pem",
                       std::string(tpl) + "/server.key"};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(c.dir + "/ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
    std::string d = c.dir;
    // The commands are joined with &&, so a failing step skips the rest and gives the non-zero
    // status that throws below.
    std::string script =
        "cd " + d + " && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 3 -subj '/CN=Test Root' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3 "
        "-extfile ext.cnf";
    script += " >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
    return c;
  }();
  // Removes the folder at process exit. It holds its own copy of the path, and the error_code
  // overload keeps a failed removal from throwing out of a destructor.
  static const struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remover{certs.dir};
  return certs;
}

inline std::unique_ptr<asio::ssl::context> testServerTls() {
  const auto& certs = testCertificates();
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs.serverPem);
  ctx->use_private_key_file(certs.serverKey, asio::ssl::context::pem);
  return ctx;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv::test
