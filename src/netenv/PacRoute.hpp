#pragma once
// The route a PAC file chooses for each of the process's own connections:
// the file is read again for every connection, its FindProxyForURL asked
// for the connection's address and host, and the proxies of the answer are
// tried in order until one connects.

#include <string>
#include <string_view>
#include <vector>

#include "net/HttpClient.hpp"

namespace qv {

class PacEvaluator;

// One entry of a PAC answer such as "PROXY p1:8080; SOCKS s:1080; DIRECT".
struct PacEntry {
  std::string text;  // the entry as the answer gives it
  std::string kind;  // its first word in upper case: DIRECT, PROXY, HTTP, HTTPS, SOCKS, SOCKS4, SOCKS5, ...
  std::string host;
  std::string port;  // the given port, or the kind's usual one
};

// The entries of an answer, in order; an empty answer means DIRECT.
std::vector<PacEntry> parsePacEntries(std::string_view answer);

// Opens streams as the PAC file at `pacPath` says. DIRECT connects
// directly; PROXY and HTTP go through that proxy (a CONNECT tunnel for https
// targets, and for every target when `tunnelAlways` is set; the
// forward-proxy form for plain http); SOCKS, SOCKS5 and SOCKS4 through a
// SOCKS proxy. HTTPS entries (TLS to the proxy itself) are not supported
// and count as failed. When no entry connects, the stream fails with
// "Failed to establish a socket connection to proxies: " and the entries as
// JSON. Every evaluation goes through `evaluator`, which must outlive the opener.
net::StreamOpener pacStreamOpener(PacEvaluator& evaluator, std::string pacPath, bool tunnelAlways);

}  // namespace qv
