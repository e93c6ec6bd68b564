/*
 * Takes host texts apart, either to return host and port or to choose the scheme for requests to a
 * host. Both functions treat brackets first, because the colons inside an IPv6 address would
 * otherwise look like the start of a port.
 */
#include "logging/ServiceAddress.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

HostAndPort splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Without a closing bracket the text comes back whole as the host, bracket included.
    if (close == std::string_view::npos) return {std::string(text), ""};
    std::string_view rest = text.substr(close + 1);
    return {std::string(text.substr(1, close - 1)), rest.starts_with(":") ? std::string(rest.substr(1)) : ""};
  }
  auto colon = text.find(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(text), ""};
  }
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string xhrProtocol(std::string_view serviceHost) {
  std::string_view host = serviceHost;
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close != std::string_view::npos) {
      // Here the port part keeps its colon and the host its brackets, so "[::1]:8080" becomes
      // "[::1]" and ":8080".
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // A colon needs digits after it: "localhost:80" gets http, while "localhost:" and
  // "localhost:80a" get https.
  const bool portOk = port.empty() || (port.front() == ':' && allDigits(port.substr(1)));
  const bool loopback = equalsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
  return loopback && portOk ? "http://" : "https://";
}

}  // namespace qv
