/*
 * Judges requests by their Host, Origin, Referer and Sec-Fetch-Site headers. The checks are
 * independent and share just the settings given at construction, with the trusted origins listed
 * in one place that CORS answers, GETs with effects and upgrades all consult. The stricter checks
 * for writers and for the own page compare the Origin header themselves and don't fall back to the
 * Referer.
 */
#include "dashboard/DashboardAccess.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "net/HostHeader.hpp"

namespace qv::dashboard {

namespace {

namespace http = boost::beast::http;

std::string accessLowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool accessEndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The host name and port of a URL as a Referer names them.
std::optional<std::string> refererHostPart(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = accessLowered(parsed->encoded_host_and_port());
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

DashboardAccess::DashboardAccess(DashboardAccessSettings settings) : settings_(std::move(settings)) {}

// Takes two shapes of text: a full origin with its scheme, or the bare host and port cut from a
// Referer.
bool DashboardAccess::isOriginAllowed(std::string_view text) const {
  const std::string port = std::to_string(settings_.port);
  if (!settings_.webDomain.empty() && accessEndsWith(text, "." + settings_.webDomain)) return true;
  if (!settings_.stagingDomain.empty() && accessEndsWith(text, "." + settings_.stagingDomain)) return true;
  if (accessEndsWith(text, "http://localhost:" + port)) return true;
  return text == "localhost:" + port || text == "http://localhost:3000" || text == "https://localhost:3000";
}

std::optional<std::string> DashboardAccess::callerOrigin(const net::ServerRequest& request) {
  if (net::originHeaderRepeated(request)) return std::nullopt;
  if (auto origin = request.find(http::field::origin); origin != request.end()) return std::string(origin->value());
  if (auto referer = request.find(http::field::referer); referer != request.end())
    return refererHostPart(referer->value());
  return std::nullopt;
}

std::string DashboardAccess::allowOrigin(const net::ServerRequest& request) const {
  const auto origin = callerOrigin(request);
  if (origin && isOriginAllowed(*origin)) return *origin;
  // This fallback has no scheme, so it equals no origin a browser sends, and the browser keeps the
  // answer from the calling page.
  return "localhost:" + std::to_string(settings_.port);
}

bool DashboardAccess::isHostAllowed(std::string_view hostHeader, uint16_t port) const {
  const auto host = net::readHostHeader(hostHeader);
  // The port is compared as text and must be present: "localhost" alone is refused even if the
  // port is right.
  if (!host || host->port != std::to_string(port)) return false;
  const std::string& name = host->name;
  if (host->bracketed ? name == "::1" : (name == "localhost" || name == "127.0.0.1")) return true;
  if (!settings_.ownAddresses) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  // An IPv6 address stands in brackets in a Host header, an IPv4 one not.
  if (ec || address.is_v6() != host->bracketed) return false;
  for (const auto& own : settings_.ownAddresses()) {
    // Comparing parsed addresses rather than text lets two spellings of one IPv6 address match. An
    // own address that doesn't parse is passed over.
    const auto ownAddress = boost::asio::ip::make_address(own, ec);
    if (!ec && ownAddress == address) return true;
  }
  return false;
}

bool DashboardAccess::isAddressedHere(const net::ServerRequest& request, uint16_t port) const {
  // Looking up a field gives just its first value, so a second Host header would go unchecked
  // without this count.
  if (request.count(http::field::host) != 1) return false;
  return isHostAllowed(request[http::field::host], port);
}

bool DashboardAccess::isTrustedWriter(const net::ServerRequest& request) const {
  auto origin = request.find(http::field::origin);
  if (origin == request.end() || net::originHeaderRepeated(request)) return false;
  return origin->value() == "http://localhost:" + std::to_string(settings_.port) ||
         origin->value() == "http://localhost:3000";
}

bool DashboardAccess::isOwnPage(const net::ServerRequest& request) const {
  auto origin = request.find(http::field::origin);
  if (origin == request.end() || net::originHeaderRepeated(request) ||
      origin->value() != "http://localhost:" + std::to_string(settings_.port))
    return false;
  const std::string site = accessLowered(request["Sec-Fetch-Site"]);
  // An empty value means the header was absent, in which case the Origin match alone decides.
  return site.empty() || site == "same-origin";
}

// True means refuse. Once either header is present, the origin must be readable and allowed;
// Sec-Fetch-Site is consulted just when both are missing.
bool DashboardAccess::refusesEffectfulGet(const net::ServerRequest& request) const {
  if (request.find(http::field::origin) != request.end() || request.find(http::field::referer) != request.end()) {
    const auto origin = callerOrigin(request);
    return !origin || !isOriginAllowed(*origin);
  }
  const std::string site = accessLowered(request["Sec-Fetch-Site"]);
  // "none" marks a navigation the user started, such as a typed address. "same-site" is refused
  // along with "cross-site", while a program that sends none of these headers gets through.
  return !site.empty() && site != "same-origin" && site != "none";
}

bool DashboardAccess::refusesUpgradeOrigin(const net::ServerRequest& request) const {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return false;
  if (net::originHeaderRepeated(request)) return true;
  const std::string_view value = origin->value();
  if (isOriginAllowed(value)) return false;
  constexpr std::string_view scheme = "http://";
  return !(value.starts_with(scheme) && isHostAllowed(value.substr(scheme.size()), settings_.port));
}

}  // namespace qv::dashboard
