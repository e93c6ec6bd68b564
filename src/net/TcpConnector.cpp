/*
 * Dials a host by name and puts connection errors into words. The connector resolves the name,
 * then tries the addresses found, and passes the outcome of whichever step ends the attempt to the
 * completion callback. The error helpers work on the code alone and keep no state.
 */
#include "net/TcpConnector.hpp"

#include <cstring>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>

namespace qv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpConnector directTcpConnector() {
  return [](tcp::socket& socket, const std::string& host, uint16_t port, TcpConnectDone done) {
    // Both handlers hold the resolver, because destroying it would cancel a lookup still under
    // way.
    auto resolver = std::make_shared<tcp::resolver>(socket.get_executor());
    resolver->async_resolve(
        host, std::to_string(port),
        [resolver, &socket, done = std::move(done)](const boost::system::error_code& ec,
                                                    const tcp::resolver::results_type& results) mutable {
          if (ec) {
            done(ec);
            return;
          }
          asio::async_connect(socket, results,
                              [resolver, done = std::move(done)](const boost::system::error_code& ec2,
                                                                 const tcp::endpoint&) { done(ec2); });
        });
  };
}

std::string errorCodeName(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    // Null for a number without a symbolic name; the code then falls through to the empty result.
    if (const char* name = ::strerrorname_np(ec.value())) return name;
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "ENOTFOUND";
  return {};
}

std::string describeConnectError(const boost::system::error_code& ec, const std::string& host, uint16_t port) {
  const std::string name = errorCodeName(ec);
  // The category tells the failed step: lookup errors name the host only, others also the port.
  // Without a symbolic name the error's own message stands in.
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
    return "getaddrinfo " + (name.empty() ? ec.message() : name) + " " + host;
  return "connect " + (name.empty() ? ec.message() : name) + " " + host + ":" + std::to_string(port);
}

}  // namespace qv::net
