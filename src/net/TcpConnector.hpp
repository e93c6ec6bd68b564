#pragma once
// How the program opens a TCP stream to a host and port. The default dials
// directly; outgoing proxy routing replaces it with one that tunnels through
// the proxy and hands back the socket connected to the target.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::net {

using TcpConnectDone = std::function<void(const boost::system::error_code&)>;
// Connects `socket` to host:port and calls `done` once. The caller keeps the
// socket alive until then; closing it gives up the attempt.
using TcpConnector = std::function<void(boost::asio::ip::tcp::socket& socket, const std::string& host, uint16_t port,
                                        TcpConnectDone done)>;

// Resolves the name and tries each address in turn.
TcpConnector directTcpConnector();

// A message for a failed connect in the usual form: "connect ECONNREFUSED
// 127.0.0.1:443", "getaddrinfo ENOTFOUND repeater.example".
std::string describeConnectError(const boost::system::error_code& ec, const std::string& host, uint16_t port);

// The symbolic name of a system error ("ECONNREFUSED"), or empty.
std::string errorCodeName(const boost::system::error_code& ec);

}  // namespace qv::net
