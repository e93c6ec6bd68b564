#pragma once
// An HTTP/1.1 server on Beast, plain or TLS: one connection object per
// client, kept in the server's set of live connections so that the server
// can be closed together with its open connections. Requests on one
// connection are answered in order; the handler answers each one exactly
// once, at once or later from the loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::net {

using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request and the way to answer it.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const ServerRequest& request() const = 0;
  // The body was larger than the server's limit: it was not read, and the
  // connection closes after the answer.
  virtual bool bodyTooLarge() const = 0;
  // Sends the answer; only the first call counts. The server sets the
  // version, Content-Length and whether the connection stays open, and
  // leaves the body out for HEAD; an answer with "Connection: close" closes
  // the connection once written. `afterSent` runs once the answer is
  // written, or at once when the connection is gone.
  virtual void respond(ServerResponse response, std::function<void()> afterSent = {}) = 0;
  virtual bool answered() const = 0;
};

using ServerHandler = std::function<void(const std::shared_ptr<HttpExchange>& exchange)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // HTTPS when set.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Larger bodies are not read; the handler hears of them.
  size_t bodyLimit = 100 * 1024;
  // Start line and header fields.
  size_t headerLimit = 8192;
  // Reading a request (and a TLS handshake) must finish within this time.
  std::chrono::milliseconds readTimeout{120000};
  // A connection idle between requests is closed after this time.
  std::chrono::milliseconds keepAliveTimeout{5000};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpServerOptions options, ServerHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the error when that fails (nothing listens then).
  boost::system::error_code listen();
  bool listening() const;
  // The port it listens on (the one chosen when the options named 0).
  uint16_t port() const;
  bool secure() const { return options_.tls != nullptr; }
  // Closes the listening socket and every open connection; answers still
  // pending go nowhere.
  void stop();
  size_t connectionCount() const;

  struct Shared;

 private:
  static void accepted(const std::shared_ptr<Shared>& shared, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  HttpServerOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::net
