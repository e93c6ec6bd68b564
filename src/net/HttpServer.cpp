/*
 * Accepts connections and, on each, reads one request at a time, hands it to the handler and
 * writes the answer before reading the next. A connection moves through readHeader, readBody and
 * dispatch to the handler, comes back through Exchange::respond to answer and onWritten, and from
 * there either reads again or closes. Callbacks that outlive a stop find state_ changed and go no
 * further. Nothing is locked, so calls into the server and its exchanges belong on the
 * io_context's loop.
 */
#include "net/HttpServer.hpp"
#include "net/AcceptLoop.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <unordered_set>

namespace qv::net {

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What the server and an exchange know of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void answer(ServerResponse response, std::function<void()> afterSent) = 0;
};

// The descriptors of the server must not reach the processes it starts.

class Exchange final : public HttpExchange {
 public:
  Exchange(std::weak_ptr<Connection> connection, ServerRequest request, bool tooLarge)
      : connection_(std::move(connection)), request_(std::move(request)), tooLarge_(tooLarge) {}

  const ServerRequest& request() const override { return request_; }
  bool bodyTooLarge() const override { return tooLarge_; }
  bool answered() const override { return answered_; }

  void respond(ServerResponse response, std::function<void()> afterSent) override {
    if (answered_) return;
    // Set before the answer leaves, so that a second respond() made from inside afterSent is
    // already ignored.
    answered_ = true;
    if (auto c = connection_.lock()) {
      c->answer(std::move(response), std::move(afterSent));
    } else if (afterSent) {
      afterSent();
    }
  }

 private:
  std::weak_ptr<Connection> connection_;
  ServerRequest request_;
  bool tooLarge_;
  bool answered_ = false;
};

}  // namespace httpserver

// Held by the HttpServer and, weakly, by the accept callback and the connections, so neither keeps
// it alive after the server is gone.
struct HttpServer::Shared {
  explicit Shared(boost::asio::io_context& io) : acceptor(io) {}
  AcceptLoop acceptor;
  ServerHandler handler;
  HttpServerOptions options;
  // Owns the connections: while a request waits for its answer no read or write is pending, and
  // the exchange holds only a weak reference, so this entry alone keeps the connection alive.
  std::unordered_set<std::shared_ptr<httpserver::Connection>> live;
};

namespace httpserver {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection. Its life:
//   Handshaking -> Reading            (TLS only; a failed handshake closes)
//   Reading     -> Handling           (a request, or a body over the limit)
//               -> Closing            (a request that cannot be parsed: 400)
//               -> Closed             (the peer left, the time-out passed)
//   Handling    -> Writing            (the handler answers)
//   Writing     -> Reading            (the connection stays open)
//               -> Closing            (it does not)
//   Closing     -> Closed             (the peer has closed, or after a while)
// and from every state -> Closed when the server stops.
template <class Stream>
class ServerConnection final : public Connection, public std::enable_shared_from_this<ServerConnection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  enum class State { Handshaking, Reading, Handling, Writing, Closing, Closed };

  template <class... StreamArgs>
  ServerConnection(std::weak_ptr<HttpServer::Shared> server, HttpServerOptions options, tcp::socket socket,
                   StreamArgs&... streamArgs)
      : server_(std::move(server)),
        options_(std::move(options)),
        stream_(std::move(socket), streamArgs...),
        lingerTimer_(stream_.get_executor()) {}

  void start() override {
    if constexpr (kTls) {
      state_ = State::Handshaking;
      lowest().expires_after(options_.readTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
        if (self->state_ != State::Handshaking) return;
        if (ec) return self->stop();
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  void stop() override {
    if (state_ == State::Closed) return;
    // The server's set may hold the last reference.
    std::shared_ptr<Connection> self = this->shared_from_this();
    // Set before the socket closes: the close cancels pending operations, and their callbacks
    // recognise a stopped connection by this state.
    state_ = State::Closed;
    lingerTimer_.cancel();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    if (auto server = server_.lock()) server->live.erase(self);
  }

  void answer(ServerResponse response, std::function<void()> afterSent) override {
    // The connection was stopped while the handler worked. afterSent is posted, so here it runs
    // after respond() has returned.
    if (state_ != State::Handling) {
      if (afterSent) asio::post(stream_.get_executor(), std::move(afterSent));
      return;
    }
    state_ = State::Writing;
    // An answer that says it closes the connection does.
    const bool closeAsked = http::token_list(response[http::field::connection]).exists("close");
    // After an oversized body the rest of it is still in the stream and would be parsed as the
    // next request, so that connection cannot be kept.
    keepAlive_ = keepAlive_ && !tooLarge_ && !closeAsked;
    // The version goes first because keep_alive() depends on it: to stay open, a 1.0 answer needs
    // "Connection: keep-alive" while a 1.1 answer needs no field.
    response.version(version_);
    response.keep_alive(keepAlive_);
    if (headRequest_) {
      // The size is taken before the body is cleared: a HEAD answer with a 120-byte body goes out
      // with Content-Length: 120 and no body.
      const auto size = response.body().size();
      response.body().clear();
      response.content_length(size);
    } else {
      response.prepare_payload();
    }
    // async_write only refers to the message, so it must stay in place until onWritten() releases
    // it.
    response_ = std::make_shared<ServerResponse>(std::move(response));
    lowest().expires_after(options_.readTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_,
                      [self, afterSent = std::move(afterSent)](const error_code& ec, size_t) mutable {
                        self->onWritten(ec, std::move(afterSent));
                      });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void readHeader() {
    state_ = State::Reading;
    tooLarge_ = false;
    // A parser serves one message, so each request gets a new one; buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    parser_->body_limit(options_.bodyLimit);
    // With the default options a new connection has 120 s for its first header, a reused one 5 s
    // from the last answer to the end of the next header.
    lowest().expires_after(requests_ == 0 ? options_.readTimeout : options_.keepAliveTimeout);
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_, [self](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (state_ != State::Reading) return;
    // With the default limit of 102400 bytes, a Content-Length of 102401 already fails here, with
    // the header; a chunked body shows its size only in readBody().
    if (ec == http::error::body_limit) {
      tooLarge_ = true;
      return dispatch();
    }
    if (ec) return failRead(ec);
    if (parser_->is_done()) return dispatch();
    // The header may have come under the shorter keep-alive time-out; the body gets the full read
    // time from now.
    lowest().expires_after(options_.readTimeout);
    // Such a client holds its body back until it gets this interim answer. The text is static
    // because it must outlive the asynchronous write.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      auto self = this->shared_from_this();
      asio::async_write(stream_, asio::buffer(CONTINUE), [self](const error_code& writeEc, size_t) {
        if (self->state_ != State::Reading) return;
        if (writeEc) return self->stop();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](const error_code& ec, size_t) {
      if (self->state_ != State::Reading) return;
      if (ec == http::error::body_limit) {
        self->tooLarge_ = true;
        return self->dispatch();
      }
      if (ec) return self->failRead(ec);
      self->dispatch();
    });
  }

  // A request that cannot be read: one that breaks the protocol gets a bare
  // 400; a peer that left or took too long gets nothing.
  void failRead(const error_code& ec) {
    // Parser errors share Beast's HTTP category, so a header over headerLimit gets the 400 too;
    // time-outs, socket and TLS errors have other categories. The two exceptions are in the HTTP
    // category but mean that the peer closed, between requests or in the middle of one.
    const bool brokenRequest = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!brokenRequest) return stop();
    state_ = State::Writing;
    static const std::string BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    lowest().expires_after(options_.readTimeout);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(BAD_REQUEST), [self](const error_code& writeEc, size_t) {
      if (self->state_ != State::Writing) return;
      if (writeEc) return self->stop();
      self->closeGracefully();
    });
  }

  void dispatch() {
    auto server = server_.lock();
    if (!server) return stop();
    // The state and the fields below are set before the handler is called, since it may respond at
    // once and answer() reads them.
    state_ = State::Handling;
    lowest().expires_never();
    ++requests_;
    ServerRequest request = parser_->release();
    if (tooLarge_) request.body().clear();
    version_ = request.version();
    keepAlive_ = request.keep_alive();
    headRequest_ = request.method() == http::verb::head;
    parser_.reset();
    auto handler = server->handler;
    auto exchange = std::make_shared<Exchange>(this->weak_from_this(), std::move(request), tooLarge_);
    handler(exchange);
  }

  void onWritten(const error_code& ec, std::function<void()> afterSent) {
    response_.reset();
    // Runs after a failed write too. It may stop the server, so the state is looked at only
    // afterwards.
    if (afterSent) afterSent();
    if (state_ != State::Writing) return;
    if (ec) return stop();
    if (!keepAlive_) return closeGracefully();
    readHeader();
  }

  // Ends the sending side and reads what the client still sends, so that an
  // unread request body does not turn the close into a reset that could
  // destroy the answer before the client has read it.
  void closeGracefully() {
    state_ = State::Closing;
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_never();
    auto self = this->shared_from_this();
    // Two seconds in all, however much the client sends: drain() does not move this timer.
    lingerTimer_.expires_after(std::chrono::seconds(2));
    lingerTimer_.async_wait([self](const error_code& ec) {
      if (!ec) self->stop();
    });
    drain();
  }

  void drain() {
    auto self = this->shared_from_this();
    // Reads the socket below any TLS layer, as the bytes are thrown away undecrypted; the stream's
    // own time-out does not apply here, only lingerTimer_.
    lowest().socket().async_read_some(asio::buffer(discard_), [self](const error_code& ec, size_t) {
      if (self->state_ != State::Closing) return;
      if (ec) return self->stop();
      self->drain();
    });
  }

  std::weak_ptr<HttpServer::Shared> server_;
  const HttpServerOptions options_;
  Stream stream_;
  asio::steady_timer lingerTimer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ServerResponse> response_;
  std::array<char, 4096> discard_{};
  State state_ = State::Reading;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool headRequest_ = false;
  bool tooLarge_ = false;
  unsigned long requests_ = 0;
};

}  // namespace httpserver

HttpServer::HttpServer(boost::asio::io_context& io, HttpServerOptions options, ServerHandler handler)
    : io_(io), options_(std::move(options)), shared_(std::make_shared<Shared>(io)) {
  shared_->handler = std::move(handler);
  shared_->options = options_;
}

HttpServer::~HttpServer() { stop(); }

boost::system::error_code HttpServer::listen() {
  if (auto ec = shared_->acceptor.listen(options_.host, options_.port)) return ec;
  // A strong reference would let the accept callback keep alive the Shared whose own acceptor
  // calls it.
  std::weak_ptr<Shared> weak = shared_;
  shared_->acceptor.start([weak](boost::asio::ip::tcp::socket socket) {
    if (auto shared = weak.lock()) accepted(shared, std::move(socket));
  });
  return {};
}

bool HttpServer::listening() const { return shared_->acceptor.isOpen(); }

uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = shared_->acceptor.acceptor().local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

size_t HttpServer::connectionCount() const { return shared_->live.size(); }

void HttpServer::accepted(const std::shared_ptr<Shared>& shared, boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  std::shared_ptr<httpserver::Connection> connection;
  if (shared->options.tls) {
    connection = std::make_shared<httpserver::ServerConnection<httpserver::TlsStream>>(
        shared, shared->options, std::move(socket), *shared->options.tls);
  } else {
    connection = std::make_shared<httpserver::ServerConnection<httpserver::PlainStream>>(shared, shared->options,
                                                                                         std::move(socket));
  }
  shared->live.insert(connection);
  connection->start();
}

void HttpServer::stop() {
  shared_->acceptor.close();
  // Each connection's stop() erases it from shared_->live, which would upset a loop over that same
  // set, so the set is moved out first; the local set also keeps the connections alive during the
  // loop.
  auto live = std::move(shared_->live);
  shared_->live.clear();
  for (const auto& connection : live) connection->stop();
}

}  // namespace qv::net
