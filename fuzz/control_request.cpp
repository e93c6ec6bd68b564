// A request to the control interface as its servers read it: the head and
// body, who sent it (Referer, Origin, Sec-Fetch-Site), the one Host it may
// name, the body as JSON or a form, possibly compressed, and a port relay's
// start options.

#include <cstdlib>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "FuzzInput.hpp"
#include "control/AccessRule.hpp"
#include "control/TurnTunnelBinary.hpp"
#include "net/HostHeader.hpp"
#include "net/RequestBody.hpp"

using namespace qv;

namespace {

// The servers listen on every interface of a machine with these addresses.
struct EveryInterface : OwnAddresses {
  std::vector<std::string> ownAddresses() const override { return {"10.0.0.1", "fe80::1"}; }
};

}  // namespace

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

  static const std::vector<std::string> origins{"https://www.quorvane.com", "https://live.quorvane.com"};
  static const EveryInterface addresses;
  static const ControlAccessRule rule(origins, {"quorvane-staging.com", "https://live.quorvane.com", {"qv-local.test"}},
                                      addresses);
  const auto verdict = rule.judge(request);
  // A request that names several hosts, or none in HTTP/1.1, is never let through.
  if (!verdict.refused && net::hostHeaderMalformed(request)) std::abort();
  // Nor one that names its origin more than once, whatever the names.
  if (!verdict.refused && net::originHeaderRepeated(request)) std::abort();
  (void)net::isLoopbackName(net::hostNameOf(request[http::field::host]));
  // The one reading of a Host: a port, when named, is digits; a value that
  // names no host is never let through.
  if (const auto host = net::readHostHeader(request[http::field::host])) {
    if (host->port && (host->port->empty() || host->port->find_first_not_of("0123456789") != std::string::npos))
      std::abort();
  } else if (!verdict.refused && request.count(http::field::host) == 1) {
    std::abort();
  }
  // An accepted request names an origin that is either the fallback or one the rule allows.
  if (!verdict.refused && verdict.allowOrigin.rfind("https://", 0) != 0) std::abort();

  const auto body = net::parseRequestBody(request, tooLarge);
  if (body.status != 0 && body.status != 400 && body.status != 413 && body.status != 415) std::abort();
  if (body.status != 0 && body.value != nlohmann::json::object()) std::abort();
  if (!body.value.is_object() && !body.value.is_array()) std::abort();
  if (auto start = parseRelayStart(body.value)) {
    if (start->port == 0 || start->timeout.count() <= 0) std::abort();
    (void)relayWebSocketOptions(start->wsPath);
  }
  return 0;
}
