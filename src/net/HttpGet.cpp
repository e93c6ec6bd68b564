/*
 * Fetches one answer over plain TCP through nested handlers: resolve, connect, write, read. Each
 * handler holds the exchange, so nobody else needs to own it. The first error, or the end of the
 * read, leads to finish, which closes the socket and calls the caller's handler. A single timer
 * runs beside the chain and is not restarted by progress.
 */
#include "net/HttpGet.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace qv::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

class GetExchange : public std::enable_shared_from_this<GetExchange> {
 public:
  GetExchange(boost::asio::io_context& io, std::function<void(boost::system::error_code, HttpTextResponse)> done)
      : resolver_(io), stream_(io), timer_(io), done_(std::move(done)) {}

  void start(const std::string& host, const std::string& port, const std::string& target,
             std::chrono::milliseconds timeout) {
    request_.method(http::verb::get);
    request_.target(target);
    request_.version(11);
    // The port is included even when it is the default one, as in "example.com:80".
    request_.set(http::field::host, host + ":" + port);
    request_.set(http::field::connection, "close");
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      // Set before the cancelling, since the timer does not report anything itself. Closing the
      // socket makes a pending connect, write or read complete with an error, and finish then
      // reports that as timed_out.
      self->timedOut_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    resolver_.async_resolve(host, port, [self = shared_from_this()](auto ec, tcp::resolver::results_type results) {
      if (ec) return self->finish(ec);
      self->stream_.async_connect(results, [self](auto ec2, auto) {
        if (ec2) return self->finish(ec2);
        http::async_write(self->stream_, self->request_, [self](auto ec3, size_t) {
          if (ec3) return self->finish(ec3);
          http::async_read(self->stream_, self->buffer_, self->response_,
                           [self](auto ec4, size_t) { self->finish(ec4); });
        });
      });
    });
  }

 private:
  // A time-out overrides the step's own result, so an answer that completes just after the timer
  // fired is dropped and the caller gets an empty one. An HTTP status such as 404 is no error
  // here; it arrives in status with its body.
  void finish(boost::system::error_code ec) {
    if (!done_) return;
    timer_.cancel();
    if (timedOut_) ec = boost::asio::error::timed_out;
    HttpTextResponse out;
    if (!ec) {
      out.status = response_.result_int();
      out.body = std::move(response_.body());
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
    // The handler is moved out and the member cleared before the call, which makes a second finish
    // return at its first line.
    auto done = std::move(done_);
    done_ = nullptr;
    done(ec, std::move(out));
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  boost::asio::steady_timer timer_;
  bool timedOut_ = false;
  std::function<void(boost::system::error_code, HttpTextResponse)> done_;
};

}  // namespace

void httpGetText(boost::asio::io_context& io, const std::string& host, const std::string& port,
                 const std::string& target, std::chrono::milliseconds timeout,
                 std::function<void(boost::system::error_code, HttpTextResponse)> done) {
  std::make_shared<GetExchange>(io, std::move(done))->start(host, port, target, timeout);
}

}  // namespace qv::net
