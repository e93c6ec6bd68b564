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

std::string hostNameOf(std::string_view hostHeader) {
  std::string host(hostHeader);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return {};
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.resize(host.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool isLoopbackName(const std::string& hostName) {
  if (hostName == "localhost" || hostName.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(hostName, ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

}  // namespace qv::net
