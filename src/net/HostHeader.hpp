#pragma once
// How the local servers read the Host header of a request: whether it names
// one host at all, and whether that name stands for this machine. Each
// server keeps its own list of the names it answers to.

#include <string>
#include <string_view>

#include "net/HttpServer.hpp"

namespace qv::net {

// A request must name its host once: several Host headers (a server would
// judge one name and the request could mean another), or none in an
// HTTP/1.1 request, are answered 400 by every local server. HTTP/1.0 has no
// Host header to require.
bool hostHeaderMalformed(const ServerRequest& request);

// The host name of a Host header value: lower case, without the port, the
// brackets around an IPv6 address and trailing dots; empty when it names none.
std::string hostNameOf(std::string_view hostHeader);

// A name or address that leads to this machine's loopback wherever it is
// resolved, so that no other site's name can be re-pointed to stand for it:
// "localhost" and the names under it, 127.0.0.0/8, ::1 (also IPv4-mapped).
bool isLoopbackName(const std::string& hostName);

}  // namespace qv::net
