/*
 * Turns the service host setting and the user's URL into what the probes dial, request and print.
 * Boost.URL takes a URL apart into UrlOptions, while a host setting is split into an endpoint,
 * from which makeRequestParams builds the service probe definitions with texts that match them.
 */
#include "debugutil/DebugTargets.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "logging/SecretText.hpp"
#include "logging/ServiceAddress.hpp"
#include "net/Text.hpp"
#include "net/UrlText.hpp"

namespace qv {

std::string hostPortText(const ProbeEndpoint& endpoint) { return net::hostForUrl(endpoint.host) + ":" + endpoint.port; }

ProbeEndpoint serviceEndpoint(std::string_view qvHost, std::string_view defaultPort) {
  HostAndPort split = splitHostPort(qvHost);
  if (split.port.empty()) split.port = std::string(defaultPort);
  return {std::move(split.host), std::move(split.port)};
}

std::optional<UrlOptions> urlParserAndReturnOption(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto& url = *parsed;
  UrlOptions o;
  o.protocol.reserve(url.scheme().size() + 1);
  for (char c : url.scheme()) o.protocol += text::lowerChar(c);
  o.protocol += ':';
  if (url.host_type() == boost::urls::host_type::ipv6) {
    o.hostname = url.host_ipv6_address().to_string();
  } else {
    for (char c : url.encoded_host()) o.hostname += text::lowerChar(c);
  }
  if (url.has_port()) o.port = std::string(url.port());
  // Built from the parsed parts, so a user name and password stay out of it; href still holds
  // them.
  o.host = net::hostForUrl(o.hostname) + (o.port.empty() ? "" : ":" + o.port);
  o.path = std::string(url.encoded_path());
  if (o.path.empty()) o.path = "/";
  // A fragment is left out: "/a?b=1#c" gives "/a?b=1".
  if (url.has_query()) o.path += "?" + std::string(url.encoded_query());
  o.href = std::string(text);
  return o;
}

RequestParams makeRequestParams(std::string_view qvHost, const std::string& webHost) {
  auto probe = [&](const char* protocol, const char* defaultPort, const char* path, const char* over) {
    ServiceProbe p;
    p.protocol = protocol;
    p.endpoint = serviceEndpoint(qvHost, defaultPort);
    p.path = path;
    p.info = "Connecting to " + webHost + " over " + over;
    p.description = "Accessing " + p.protocol + "//" + hostPortText(p.endpoint) + p.path;
    return p;
  };
  RequestParams params;
  params.http = probe("http:", "80", "/local-debug/http", "HTTP");
  params.https = probe("https:", "443", "/local-debug/https", "HTTPS");
  // Copied before the suffixes are added, so that no text carries both.
  params.proxyHttp = params.http;
  params.proxyHttps = params.https;
  params.http.info += " - without proxy";
  params.https.info += " - without proxy";
  params.proxyHttp.info += " - via proxyHost, proxyPort";
  params.proxyHttps.info += " - via proxyHost, proxyPort";
  return params;
}

}  // namespace qv
