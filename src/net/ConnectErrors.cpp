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

boost::system::error_code errorCodeFromName(const std::string& name) {
  if (name.empty()) return {};
  // System error numbers are small; a name is looked up only on failure paths.
  for (int value = 1; value < 256; ++value) {
    const char* candidate = ::strerrorname_np(value);
    if (candidate && name == candidate) return {value, boost::system::system_category()};
  }
  return {};
}

std::string describeConnectError(const boost::system::error_code& ec, const std::string& host, uint16_t port) {
  const std::string name = errorCodeName(ec);
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
    return "getaddrinfo " + (name.empty() ? ec.message() : name) + " " + host;
  return "connect " + (name.empty() ? ec.message() : name) + " " + host + ":" + std::to_string(port);
}

}  // namespace qv::net
