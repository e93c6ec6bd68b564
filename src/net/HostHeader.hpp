#pragma once
// How the local servers read the Host header of a request: whether it names
// one host at all, what that host and its port are, and whether the name
// stands for this machine. Each server keeps its own list of the other
// names it answers to.

#include <optional>
#include <string>
#include <string_view>

#include "net/HttpServer.hpp"

namespace qv::net {

// A request must name its host once: several Host headers (a server would
// judge one name and the request could mean another), or none in an
// HTTP/1.1 request, are answered 400 by every local server. HTTP/1.0 has no
// Host header to require.
bool hostHeaderMalformed(const ServerRequest& request);

// A Host header value taken apart.
struct HostHeaderValue {
  // Lower case, without trailing dots; an IPv6 address without its brackets.
  std::string name;
  // Digits only, when the value names a port.
  std::optional<std::string> port;
  // The name stood in brackets (an IPv6 address).
  bool bracketed = false;
};

// The one reading of a Host header value every local server uses. Nothing
// when the value names no host: an empty name, a port that is not digits
// ("localhost:45691.evil.test", "127.0.0.1:45691x" name no port), an IPv6
// address without brackets, brackets around anything but an IPv6 address,
// or anything after them but a port.
std::optional<HostHeaderValue> readHostHeader(std::string_view value);

// The host name of a Host header value; empty when it names none.
std::string hostNameOf(std::string_view hostHeader);

// A name or address that leads to this machine's loopback wherever it is
// resolved, so that no other site's name can be re-pointed to stand for it:
// "localhost" and the names under it (not every name that merely ends in
// "localhost"), 127.0.0.0/8, ::1 (also IPv4-mapped).
bool isLoopbackName(const std::string& hostName);

// A request must name its origin at most once, as it names its host: a
// server that judges one Origin could let through a request whose other
// Origin names another page.
bool originHeaderRepeated(const ServerRequest& request);

}  // namespace qv::net
