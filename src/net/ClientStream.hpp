#pragma once
// The byte stream of an HTTP client connection that outlives one request
// (an event stream, kept-alive posts): opened through a route (StreamOpener)
// and, for https targets, secured with TLS that verifies the server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "net/HttpClient.hpp"
#include "net/MessageChannel.hpp"

namespace qv::net {

class ClientStream {
 public:
  using Opened = std::function<void(std::optional<ChannelError> failure)>;

  explicit ClientStream(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Opens the stream; `done` runs once, never before this returns. The
  // caller keeps this object alive until then (its handlers capture it).
  void open(const StreamOpener& opener, const StreamTarget& target, std::shared_ptr<boost::asio::ssl::context> tls,
            Opened done);
  // Gives up opening (the route may be a proxy that never answers) and
  // closes the socket; `done` still runs, with a failure.
  void close();
  bool isOpen() const { return open_; }

  // Calls `f` with the plain or the TLS stream.
  template <class F>
  void with(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // What the route asks of requests on this stream: the absolute address as
  // request target (a forward proxy), and headers of its own.
  bool absoluteForm = false;
  HeaderList extraHeaders;

 private:
  void onOpened(const StreamTarget& target, const boost::system::error_code& ec, OpenedStream stream, Opened done);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  boost::asio::cancellation_signal cancel_;
  bool opening_ = false;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace qv::net
