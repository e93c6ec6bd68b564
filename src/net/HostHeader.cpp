/*
 * Decides which host a request is meant for and whether that host is the local machine.
 * readHostHeader splits and normalises the value, hostNameOf reduces its result to the name, and
 * isLoopbackName can then compare that name as it stands. The two checks that take a whole request
 * count headers and look at no value.
 */
#include "net/HostHeader.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

namespace qv::net {

namespace http = boost::beast::http;

bool hostHeaderMalformed(const ServerRequest& request) {
  const size_t hosts = request.count(http::field::host);
  return hosts > 1 || (hosts == 0 && request.version() >= 11);
}

std::optional<HostHeaderValue> readHostHeader(std::string_view value) {
  HostHeaderValue host;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host.name = value.substr(1, close - 1);
    host.bracketed = true;
    rest = value.substr(close + 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(host.name, ec);
    if (ec) return std::nullopt;
  } else {
    const auto colon = value.find(':');
    host.name = value.substr(0, colon);
    // The rest keeps its colon, so the check below sees the same shape as after a bracket.
    // "localhost:" leaves an empty port, and "::1" an empty name with the port ":1"; both are
    // refused.
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    host.port = std::string(port);
  }
  std::transform(host.name.begin(), host.name.end(), host.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!host.bracketed && !host.name.empty() && host.name.back() == '.') host.name.pop_back();
  if (host.name.empty()) return std::nullopt;
  return host;
}

std::string hostNameOf(std::string_view hostHeader) {
  auto host = readHostHeader(hostHeader);
  return host ? std::move(host->name) : std::string();
}

// Expects the name as readHostHeader leaves it: the comparison is case-sensitive, and "localhost."
// would not match.
bool isLoopbackName(const std::string& hostName) {
  if (hostName == "localhost" || hostName.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(hostName, ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

bool originHeaderRepeated(const ServerRequest& request) { return request.count(http::field::origin) > 1; }

}  // namespace qv::net
