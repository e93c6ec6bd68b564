/*
 * Runs one HTTP exchange as a chain of asynchronous steps: open the stream, shake hands for https,
 * write the request, read the answer. Each step starts the next from its completion handler, and
 * those handlers hold the shared pointer that keeps the exchange alive. Success, failure, time-out
 * and cancellation all end in finish, which sets finished_; handlers that complete later see it
 * and stop. stage_ records how far the exchange got, so that a failure can name its step.
 * directStreamOpener supplies the plain resolve-and-connect route.
 */
#include "net/HttpClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "net/TlsClient.hpp"

namespace qv::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor ex, ssl::context& tls, HttpRequest req, HttpHandler done)
      : ex_(ex), tlsContext_(tls), req_(std::move(req)), done_(std::move(done)), timer_(ex) {}

  void start(const StreamOpener& opener) {
    if (req_.cancel.is_connected()) {
      // Ends the exchange from the loop, not inside the signal's handler,
      // which finishing clears.
      req_.cancel.assign([weak = weak_from_this(), ex = ex_](asio::cancellation_type) {
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) self->fail(asio::error::operation_aborted, self->stage_);
        });
      });
    }
    // Without a time-out the timer is never armed, and the exchange may wait as long as the peer
    // does.
    if (req_.inactivityTimeout) {
      touch();
      armTimer();
    }
    if (!opener) return fail(asio::error::operation_not_supported, FailStage::Open);
    opening_ = true;
    auto self = shared_from_this();
    opener(ex_, req_.target, cancelOpen_.slot(),
           [self](error_code ec, OpenedStream stream) { self->onOpened(ec, std::move(stream)); });
  }

 private:
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // Progress only moves deadline_; the running timer is left alone and onTimer checks again. With
  // a time-out of 30 s and progress at second 20, the timer fires at 30, finds the deadline at 50
  // and waits on until then.
  void touch() {
    if (req_.inactivityTimeout) deadline_ = std::chrono::steady_clock::now() + *req_.inactivityTimeout;
  }

  void armTimer() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](error_code) { self->onTimer(); });
  }

  void onTimer() {
    if (finished_) return;
    if (std::chrono::steady_clock::now() < deadline_) return armTimer();
    // stage_ stays ReceiveHead while the body is read, so the parser tells which of the two was
    // under way.
    bool inBody = stage_ == FailStage::ReceiveHead && parser_.is_header_done();
    fail(asio::error::timed_out, inBody ? FailStage::ReceiveBody : stage_, true);
  }

  void onOpened(error_code ec, OpenedStream stream) {
    // Cleared first, so that finish does not emit a cancellation to an opener that has already
    // answered.
    opening_ = false;
    if (finished_) {
      error_code ignored;
      stream.socket.close(ignored);
      return;
    }
    if (ec) {
      // Calls finish directly because fail has no room for the route's own text and the proxy's
      // status.
      return finish(HttpFailure{ec, FailStage::Open, false, 0, std::move(stream.failure), stream.proxyStatus},
                    HttpResponse{});
    }
    touch();
    absoluteForm_ = stream.absoluteForm;
    extraHeaders_ = std::move(stream.extraHeaders);
    if (req_.target.scheme == Scheme::Https) {
      tls_.emplace(std::move(stream.socket), tlsContext_);
      // Server name for the handshake, and the name or address the
      // certificate must carry.
      if (error_code prep = prepareTlsClient(tls_->native_handle(), req_.target.host))
        return fail(prep, FailStage::Handshake);
      stage_ = FailStage::Handshake;
      tls_->async_handshake(ssl::stream_base::client,
                            [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
    } else {
      plain_.emplace(std::move(stream.socket));
      sendRequest();
    }
  }

  void onHandshake(error_code ec) {
    if (finished_) return;
    if (ec) {
      // A handshake can fail for reasons other than the certificate; the verdict is passed on only
      // when it is not X509_V_OK.
      long verdict = ::SSL_get_verify_result(tls_->native_handle());
      return fail(ec, FailStage::Handshake, false, verdict == X509_V_OK ? 0 : verdict);
    }
    touch();
    sendRequest();
  }

  void buildMessage() {
    msg_.version(11);
    msg_.method_string(req_.method);
    msg_.target(absoluteForm_ ? std::string(req_.target.scheme == Scheme::Https ? "https://" : "http://") +
                                    authorityOf(req_.target) + req_.path
                              : req_.path);
    for (const auto& [name, value] : req_.headers) msg_.insert(name, value);
    if (msg_.find(http::field::host) == msg_.end()) msg_.set(http::field::host, authorityOf(req_.target));
    if (msg_.find(http::field::connection) == msg_.end()) msg_.set(http::field::connection, "close");
    for (const auto& [name, value] : extraHeaders_) msg_.set(name, value);
    if (req_.body) {
      msg_.body() = std::move(*req_.body);
      bool hasLength = msg_.find(http::field::content_length) != msg_.end();
      // A Content-Length from the caller wins over chunked, since a message must not carry both
      // framings.
      if (req_.chunked && !hasLength) {
        msg_.chunked(true);
      } else if (!hasLength && msg_.find(http::field::transfer_encoding) == msg_.end()) {
        msg_.content_length(msg_.body().size());
      }
    }
  }

  void sendRequest() {
    buildMessage();
    stage_ = FailStage::Send;
    // The serializer refers to msg_ and does not copy it, so the message must be complete here and
    // stay unchanged until the write is done.
    serializer_.emplace(msg_);
    writeSome();
  }

  void writeSome() {
    withStream([this](auto& stream) {
      // Writes piece by piece, so that a long upload counts as progress after each piece and not
      // just at its end.
      http::async_write_some(stream, *serializer_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->finished_) return;
        if (ec) return self->fail(ec, FailStage::Send);
        self->touch();
        if (self->serializer_->is_done()) return self->receive();
        self->writeSome();
      });
    });
  }

  void receive() {
    stage_ = FailStage::ReceiveHead;
    if (req_.bodyLimit) {
      parser_.body_limit(*req_.bodyLimit);
    } else {
      // Without this the parser would apply its own default limit to the body.
      parser_.body_limit(boost::none);
    }
    // The answer to HEAD announces a body it does not carry.
    if (msg_.method() == http::verb::head) parser_.skip(true);
    readSome();
  }

  void readSome() {
    withStream([this](auto& stream) {
      http::async_read_some(stream, buffer_, parser_,
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
    });
  }

  void onRead(error_code ec, std::size_t n) {
    if (finished_) return;
    // Many servers end TLS without a closing alert; for an answer whose end
    // is the end of the stream that is an ordinary end.
    if (ec == ssl::error::stream_truncated && parser_.is_header_done() && parser_.need_eof()) {
      ec = {};
      parser_.put_eof(ec);
    }
    if (ec) return fail(ec, parser_.is_header_done() ? FailStage::ReceiveBody : FailStage::ReceiveHead);
    if (n > 0) touch();
    if (!parser_.is_done()) return readSome();
    HttpResponse response;
    auto& msg = parser_.get();
    response.status = msg.result_int();
    for (const auto& field : msg) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(msg.body());
    finish(std::nullopt, std::move(response));
  }

  void fail(error_code ec, FailStage stage, bool timedOut = false, long certificateError = 0) {
    finish(HttpFailure{ec, stage, timedOut, certificateError, {}}, HttpResponse{});
  }

  // finished_ is set before anything is cancelled or closed, because those calls can lead back
  // into the handlers above. Closing the socket makes a pending read or write complete with an
  // error, which its handler then ignores. The result is posted, so the caller's handler does not
  // run inside sendHttpRequest even when start fails at once.
  void finish(std::optional<HttpFailure> failure, HttpResponse response) {
    if (finished_) return;
    finished_ = true;
    if (req_.cancel.is_connected()) req_.cancel.clear();
    timer_.cancel();
    if (opening_) cancelOpen_.emit(asio::cancellation_type::all);
    error_code ignored;
    if (tls_) tls_->lowest_layer().close(ignored);
    if (plain_) plain_->close(ignored);
    asio::post(ex_, [done = std::move(done_), failure = std::move(failure), response = std::move(response)]() mutable {
      done(std::move(failure), std::move(response));
    });
  }

  asio::any_io_executor ex_;
  ssl::context& tlsContext_;
  HttpRequest req_;
  HttpHandler done_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  asio::cancellation_signal cancelOpen_;
  bool opening_ = false;
  bool finished_ = false;
  FailStage stage_ = FailStage::Open;
  bool absoluteForm_ = false;
  HeaderList extraHeaders_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  http::request<http::string_body> msg_;
  std::optional<http::request_serializer<http::string_body>> serializer_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

// State of one direct open, kept alive by the resolve and connect handlers. complete closes the
// socket on an error, as the handler is promised.
struct DirectOpen {
  tcp::resolver resolver;
  tcp::socket socket;
  OpenHandler done;
  bool cancelled = false;

  void complete(error_code ec) {
    // The connect may already have succeeded when the cancellation arrives, with its handler still
    // queued; the flag turns that late success into an abort.
    if (!ec && cancelled) ec = asio::error::operation_aborted;
    if (ec) {
      error_code ignored;
      socket.close(ignored);
    }
    done(ec, OpenedStream(std::move(socket)));
  }
};

}  // namespace

std::string authorityOf(const StreamTarget& t) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  // The port is compared with that of the target's own scheme: https with "443" gives
  // "example.com", http with "443" gives "example.com:443", and "::1" with "8080" gives
  // "[::1]:8080".
  const char* defaultPort = t.scheme == Scheme::Https ? "443" : "80";
  if (t.port.empty() || t.port == defaultPort) return host;
  return host + ":" + t.port;
}

StreamOpener directStreamOpener() {
  return [](asio::any_io_executor ex, const StreamTarget& target, asio::cancellation_slot slot, OpenHandler done) {
    auto state = std::make_shared<DirectOpen>(DirectOpen{tcp::resolver(ex), tcp::socket(ex), std::move(done)});
    if (slot.is_connected()) {
      // Held weakly: the state owns the handler, the handler owns the exchange, and the exchange
      // owns the signal behind this slot. A strong pointer would close that circle.
      slot.assign([weak = std::weak_ptr<DirectOpen>(state)](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        s->cancelled = true;
        s->resolver.cancel();
        error_code ignored;
        s->socket.close(ignored);
      });
    }
    state->resolver.async_resolve(
        target.host, target.port, [state](error_code ec, const tcp::resolver::results_type& results) {
          // Stops here after a cancellation even if the name resolved, because async_connect would
          // open the closed socket again.
          if (ec || state->cancelled) return state->complete(ec);
          asio::async_connect(state->socket, results,
                              [state](error_code ec, const tcp::endpoint&) { state->complete(ec); });
        });
  };
}

void sendHttpRequest(asio::any_io_executor ex, ssl::context& tls, const StreamOpener& opener, HttpRequest request,
                     HttpHandler done) {
  auto exchange = std::make_shared<Exchange>(ex, tls, std::move(request), std::move(done));
  exchange->start(opener);
}

}  // namespace qv::net
