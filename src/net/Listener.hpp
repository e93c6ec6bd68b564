#pragma once
// Opening a listening TCP socket the way every local server of the program
// does: the given address and port, the address reusable at once after a
// restart, and no descriptor handed on to programs the process starts.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace qv::net {

// Marks a descriptor to be closed in programs the process starts.
void closeOnExec(int fd);

// Opens, binds and listens `acceptor` on `host` (a literal address) and
// `port`. On failure the acceptor is left closed and the error returned.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                       uint16_t port);

}  // namespace qv::net
