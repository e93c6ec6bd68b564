#pragma once
// Where the diagnostics' probes go: the service host with its ports, the
// parts of the user's URL, the probe definitions and their texts, and URLs
// as the report may show them.

#include <optional>
#include <string>
#include <string_view>

#include "config/Masking.hpp"

namespace qv {

// A host (IPv6 without brackets) and a port.
struct ProbeEndpoint {
  std::string host;
  std::string port;
};

// "host:port" as request lines and Host headers carry it (IPv6 in brackets).
std::string hostPortText(const ProbeEndpoint& endpoint);

// The service host with `defaultPort` added only when it names no port of
// its own ("127.0.0.1:8080" stays on 8080).
ProbeEndpoint serviceEndpoint(std::string_view qvHost, std::string_view defaultPort);

// The parts of a URL the probes use.
struct UrlOptions {
  std::string protocol;  // "http:", "https:", ... (lower case)
  std::string host;      // the host name, with ":" and the port when the URL gives one
  std::string hostname;  // lower case, IPv6 without brackets
  std::string port;      // empty when the URL gives none
  std::string path;      // path and query; "/" at least
  std::string href;      // the whole text as given
};
// Nothing when the text is no absolute URL.
std::optional<UrlOptions> urlParserAndReturnOption(std::string_view text);

// One of the four service probes.
struct ServiceProbe {
  std::string protocol;  // "http:" or "https:"
  ProbeEndpoint endpoint;
  std::string path;
  std::string info;
  std::string description;  // the proxy probes add " via " and the proxy
};

// `requestParams`: the four service probes for the service host; `webHost`
// is the public web host name their "Test Info" texts name.
struct RequestParams {
  ServiceProbe http;
  ServiceProbe https;
  ServiceProbe proxyHttp;
  ServiceProbe proxyHttps;
};
RequestParams makeRequestParams(std::string_view qvHost, const std::string& webHost);

}  // namespace qv
