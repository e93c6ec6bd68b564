/*
 * Decides from a request's headers whether the control interface answers it, and builds the
 * headers or the refusal that go with the decision. `judge` checks how the request is addressed
 * before it looks at who sent it, reducing Referer or Origin to a host name and comparing that
 * with the allowed ones. No result is kept between requests. The origin list and the source of own
 * addresses are held by reference, so both must outlive the rule.
 */
#include "control/AccessRule.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "net/HostHeader.hpp"

namespace qv {

namespace {

namespace http = boost::beast::http;

std::string lowered(std::string_view s) {
  std::string out(s);
  // The `unsigned char` parameter matters: a negative `char` passed to `std::tolower` is undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

ControlAccessRule::ControlAccessRule(const std::vector<std::string>& allowedOrigins, AccessRuleSettings settings,
                                     const OwnAddresses& ownAddresses)
    : allowedOrigins_(allowedOrigins), settings_(std::move(settings)), ownAddresses_(ownAddresses) {}

std::optional<std::string> ControlAccessRule::urlHostPart(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = lowered(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) host += ":" + std::string(parsed->port());
  return host;
}

bool ControlAccessRule::isAllowedSender(const std::string& sender) const {
  const std::string origin = "https://" + sender;
  if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), origin) != allowedOrigins_.end()) return true;
  // The added dot makes the match stop at a label: for "stage.example", "a.stage.example" passes,
  // but "mystage.example" and "stage.example" itself do not. An empty setting is ruled out first,
  // as the tail would then be a lone dot.
  return !settings_.stagingWebDomain.empty() && endsWith(sender, "." + settings_.stagingWebDomain);
}

bool ControlAccessRule::isLocalHost(std::string_view hostHeader) const {
  const auto read = net::readHostHeader(hostHeader);
  if (!read) return false;
  const std::string& host = read->name;
  if (net::isLoopbackName(host)) return true;
  for (const auto& alias : settings_.loopbackAliasHosts)
    if (host == lowered(alias)) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  for (const auto& own : ownAddresses_.ownAddresses()) {
    // Parsed addresses are compared, not texts, so two spellings of one IPv6 address match. An
    // entry that does not parse is skipped.
    const auto ownAddress = boost::asio::ip::make_address(own, ec);
    if (!ec && ownAddress == address) return true;
  }
  return false;
}

AccessVerdict ControlAccessRule::judge(const net::ServerRequest& request) const {
  AccessVerdict verdict;
  if (net::hostHeaderMalformed(request) || net::originHeaderRepeated(request)) {
    verdict.refused = true;
    return verdict;
  }
  if (auto host = request.find(http::field::host); host != request.end() && !isLocalHost(host->value())) {
    verdict.refused = true;
    return verdict;
  }
  std::optional<std::string> sender;
  if (auto referer = request.find(http::field::referer); referer != request.end())
    sender = urlHostPart(referer->value());
  // Origin is consulted only when Referer is missing or yields no host, so a usable Referer
  // decides alone.
  if (!sender) {
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
      sender = urlHostPart(origin->value());
      // An origin the browser hides ("null") is no page we know.
      if (!sender) {
        verdict.refused = true;
        return verdict;
      }
    }
  }
  if (sender) {
    verdict.refused = !isAllowedSender(*sender);
    verdict.allowOrigin = "https://" + *sender;
    return verdict;
  }
  // Reached only without a usable Referer and without an Origin. A client that sends no
  // Sec-Fetch-Site passes as empty, while "same-site" and "cross-site" are refused.
  const std::string site = lowered(request["Sec-Fetch-Site"]);
  verdict.refused = !site.empty() && site != "same-origin" && site != "none";
  verdict.allowOrigin = settings_.fallbackOrigin;
  return verdict;
}

void ControlAccessRule::addHeaders(net::ServerResponse& response, const AccessVerdict& verdict) {
  // Browsers do not accept "*" for requests with credentials, so one origin is named here.
  response.set(http::field::access_control_allow_origin, verdict.allowOrigin);
  response.set("Access-Control-Allow-Private-Network", "true");
  response.set(http::field::access_control_allow_credentials, "true");
  response.set(http::field::access_control_allow_methods, "GET,POST");
  response.set(http::field::access_control_allow_headers, "Content-Type");
  response.set("X-Frame-Options", "DENY");
  response.set(http::field::cache_control, "no-store, max-age=0");
}

net::ServerResponse ControlAccessRule::refusal() {
  net::ServerResponse response;
  response.result(400);
  response.set(http::field::content_type, "text/html");
  response.body() = "This is an internal server for Quorvane Local";
  return response;
}

}  // namespace qv
