/*
 * Turns a literal address and a port into a listening acceptor, in a fixed order of steps: parse,
 * open, mark close-on-exec, bind, listen. A failed bind skips the listen.
 */
#include "net/Listener.hpp"

#include <fcntl.h>

namespace qv::net {

void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The flags are read first so that setting this one keeps the others.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                       uint16_t port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return ec;
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  closeOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace qv::net
