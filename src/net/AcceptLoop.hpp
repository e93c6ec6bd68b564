#pragma once
// Accepting the connections of one listening socket, the way every local
// server of the program does it.
//
// An accept that fails for want of resources (the process is out of
// descriptors, say) is tried again after a pause rather than at once: the
// waiting connection keeps the listening socket readable, so an immediate
// retry fails again and again and keeps the loop busy. The pause starts
// short and doubles up to half a second, and the first accept that succeeds
// ends it; connections that waited meanwhile stay queued in the kernel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::net {

class AcceptLoop {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

  explicit AcceptLoop(boost::asio::io_context& io);
  // Closes the listening socket.
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Opens, binds and listens on host:port (see openListener); on failure
  // nothing listens and the error is returned.
  boost::system::error_code listen(const std::string& host, uint16_t port);
  // Takes a socket that already listens.
  void adopt(boost::asio::ip::tcp::acceptor acceptor);

  // Hands every accepted connection (closed on exec) to `onAccepted`, until
  // close(). The handler may close the loop.
  void start(Handler onAccepted);
  // Stops accepting and closes the listening socket.
  void close();
  bool isOpen() const;
  const boost::asio::ip::tcp::acceptor& acceptor() const;

  // The pause before the next try after `failures` failed accepts in a row.
  static std::chrono::milliseconds retryDelay(unsigned failures);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::net
