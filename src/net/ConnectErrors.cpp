/*
 * Classifies an error code by its category and builds the text of a failed connect from it.
 * Symbolic names for operating-system errors come from the C library; two host-not-found errors of
 * the resolver share one name, and other errors fall back on their own message.
 */
#include "net/ConnectErrors.hpp"

#include <boost/asio/error.hpp>
#include <cstring>

namespace qv::net {

namespace asio = boost::asio;

std::string errorCodeName(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    if (const char* name = ::strerrorname_np(ec.value())) return name;
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "ENOTFOUND";
  return {};
}

boost::system::error_code systemError(const boost::system::error_code& ec) {
  const bool system =
      ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
  // A number without a symbolic name gives the default error code, which tests as no error.
  if (!system || ::strerrorname_np(ec.value()) == nullptr) return {};
  return {ec.value(), boost::system::system_category()};
}

std::string describeConnectError(const boost::system::error_code& ec, const std::string& host, uint16_t port) {
  const std::string name = errorCodeName(ec);
  // Resolving a name comes before any port is tried, so these messages leave the port out.
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
    return "getaddrinfo " + (name.empty() ? ec.message() : name) + " " + host;
  return "connect " + (name.empty() ? ec.message() : name) + " " + host + ":" + std::to_string(port);
}

}  // namespace qv::net
