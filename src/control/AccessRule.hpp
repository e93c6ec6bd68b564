#pragma once
// Who may use the control interface. Web pages are trusted by their origin
// (the page that sent the request, from its Referer, else its Origin);
// programs that name no page (desktop apps, command-line clients) are
// accepted. A request must also be addressed to this machine by a loopback
// name, so that a page whose own host name was re-pointed at 127.0.0.1
// cannot reach the interface, and a request a browser marks as cross-site
// must name an allowed page, so that a foreign page cannot hide its origin
// behind an image or script tag. A request that names its host more than
// once, or its origin more than once, is refused whatever the names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpServer.hpp"

namespace qv {

struct AccessRuleSettings {
  // Where the staging pages live: any host under it is an allowed sender.
  std::string stagingWebDomain;
  // Named as the allowed origin when a request names no sender.
  std::string fallbackOrigin;
  // Host names that stand for this machine's loopback address.
  std::vector<std::string> loopbackAliasHosts;
};

// The verdict on one request.
struct AccessVerdict {
  bool refused = false;
  // The `Access-Control-Allow-Origin` of an accepted request.
  std::string allowOrigin;
};

// This machine's addresses a request may be addressed to: none while the
// servers listen on loopback only.
class OwnAddresses {
 public:
  virtual std::vector<std::string> ownAddresses() const = 0;

 protected:
  ~OwnAddresses() = default;
};

class ControlAccessRule {
 public:
  // `allowedOrigins` ("https://" and a host name each) is read at every
  // request, so that entries added later count. A request addressed to one
  // of `ownAddresses` is accepted, looked at only for a Host that is no
  // loopback name.
  ControlAccessRule(const std::vector<std::string>& allowedOrigins, AccessRuleSettings settings,
                    const OwnAddresses& ownAddresses);

  AccessVerdict judge(const net::ServerRequest& request) const;
  // The headers every answer to an accepted request carries.
  static void addHeaders(net::ServerResponse& response, const AccessVerdict& verdict);
  // The answer to a refused request.
  static net::ServerResponse refusal();

  // The sender of a URL header: its host name in lower case, and ":" with
  // the port when the URL names one; nothing when the URL has no host part.
  static std::optional<std::string> urlHostPart(std::string_view url);
  bool isAllowedSender(const std::string& sender) const;
  // Whether a Host header value names this machine.
  bool isLocalHost(std::string_view hostHeader) const;

 private:
  const std::vector<std::string>& allowedOrigins_;
  AccessRuleSettings settings_;
  const OwnAddresses& ownAddresses_;
};

}  // namespace qv
