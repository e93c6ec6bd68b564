#pragma once
// How the process addresses the service's hosts.

#include <string>
#include <string_view>

namespace qv {

// The scheme of requests to the service and the event service: "http://"
// only when the service host is this machine's loopback, exactly
// "localhost", "127.0.0.1" or "[::1]" with or without a port; "https://"
// for every other host, so that nothing leaves the machine in clear.
std::string xhrProtocol(std::string_view serviceHost);

// A "host", "host:port" or "[v6]:port" text split into its host (IPv6
// without brackets) and port (empty when none is given).
struct HostAndPort {
  std::string host;
  std::string port;
};
HostAndPort splitHostPort(std::string_view text);

}  // namespace qv
