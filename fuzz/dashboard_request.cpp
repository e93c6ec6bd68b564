// A request to the dashboard as its servers read it: the head and body, who
// sent it and how it was addressed (Host, Origin, Referer, Sec-Fetch-Site),
// the network-log upgrade's origin, the body as JSON, a nested form or
// text, and the masking of what its URL and body carry.

#include <cstdlib>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "FuzzInput.hpp"
#include "dashboard/DashboardAccess.hpp"
#include "dashboard/DashboardBody.hpp"
#include "dashboard/DashboardPages.hpp"
#include "dashboard/DashboardSecrets.hpp"
#include "dashboard/NetworkLogMessage.hpp"
#include "dashboard/OrderedCopy.hpp"
#include "net/HostHeader.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(100 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  const bool tooLarge = ec == http::error::body_limit;
  const net::ServerRequest& request = parser.get();

  static const dashboard::DashboardAccess access(
      dashboard::DashboardAccessSettings{"quorvane.com", "quorvane-staging.com", 45454, 45954, [] {
                                           return std::vector<std::string>{"10.0.0.1", "fe80::1"};
                                         }});
  const auto host = request[http::field::host];
  const bool allowed = access.isHostAllowed(host, 45454);
  // Only loopback names, or this machine's own addresses, on the port.
  if (allowed && !host.ends_with(":45454")) std::abort();
  if (allowed) {
    const auto read = net::readHostHeader(host);
    if (!read || read->port != "45454") std::abort();
  }
  (void)access.isHostAllowed(host, 45954);
  // A request that names several hosts, or none, is never addressed here.
  if (access.isAddressedHere(request, 45454) && request.count(http::field::host) != 1) std::abort();
  const auto origin = access.allowOrigin(request);
  if (origin != "localhost:45454" && !access.isOriginAllowed(origin)) std::abort();
  const bool writer = access.isTrustedWriter(request);
  const bool ownPage = access.isOwnPage(request);
  const bool effectfulGetRefused = access.refusesEffectfulGet(request);
  const bool upgradeRefused = access.refusesUpgradeOrigin(request);
  // A request that names two origins is no trusted sender at all.
  if (net::originHeaderRepeated(request) && (writer || ownPage || !effectfulGetRefused || !upgradeRefused))
    std::abort();

  for (const bool text : {false, true}) {
    const auto body = dashboard::parseDashboardBody(request, tooLarge, text);
    if (body.status != 0 && body.status != 400 && body.status != 413 && body.status != 415) std::abort();
    if (body.status != 0 && !body.value.is_null()) std::abort();
    if (body.status == 0 && !body.value.is_null() && !body.value.is_object() && !body.value.is_array() &&
        !(text && body.value.is_string()))
      std::abort();
    if (body.value.is_object()) {
      auto record = dashboard::orderedCopy(body.value);
      dashboard::maskRequestSecrets(record, {"secret"});
      (void)dashboard::orderedNetworkLogMessage(body.value);
    }
  }
  const std::string_view target = request.target();
  const auto masked = dashboard::maskedRequestUrl(target, {"secret"});
  if (masked.find("secret") != std::string::npos) std::abort();
  (void)dashboard::assetPathOf(target);
  return 0;
}
