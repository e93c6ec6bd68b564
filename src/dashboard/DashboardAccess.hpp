#pragma once
// Who may use the dashboard. The dashboard's own page may do everything;
// the service's pages (by origin) may read what the browser lets them read;
// nothing else may change anything. A request must also be addressed to
// this machine by a loopback name and the dashboard's port, so that a page
// whose own host name was re-pointed at 127.0.0.1 can neither read the
// settings nor learn the session token.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpServer.hpp"

namespace qv::dashboard {

struct DashboardAccessSettings {
  // The service's web domain and its staging web domain: pages on any host
  // under them are trusted.
  std::string webDomain;
  std::string stagingDomain;
  // The HTTP port of the dashboard (45454) and of its network log (45954).
  uint16_t port = 45454;
  uint16_t wsPort = 45954;
  // This machine's own addresses; consulted only when set (the servers
  // listen on every interface then).
  std::function<std::vector<std::string>()> ownAddresses;
};

class DashboardAccess {
 public:
  explicit DashboardAccess(DashboardAccessSettings settings);

  // Whether a caller's origin (an Origin value, or the host part of a
  // Referer) belongs to a page the dashboard trusts.
  bool isOriginAllowed(std::string_view text) const;
  // The caller's origin: the Origin header, or else the host name and port
  // of the Referer's URL; nothing when the request names neither, or names
  // several origins. A request that names several origins is never a
  // trusted writer nor the own page, and its GETs with effects and upgrades
  // are refused.
  static std::optional<std::string> callerOrigin(const net::ServerRequest& request);
  // The `Access-Control-Allow-Origin` of an answer to this request.
  std::string allowOrigin(const net::ServerRequest& request) const;

  // Whether a Host header addresses this machine's dashboard on `port`: the
  // port named exactly, and "localhost", "127.0.0.1", "[::1]" or (when
  // set) one of this machine's own addresses.
  bool isHostAllowed(std::string_view hostHeader, uint16_t port) const;
  // Whether a request names exactly one host, and that one is allowed.
  bool isAddressedHere(const net::ServerRequest& request, uint16_t port) const;
  // Only the dashboard's own page (and the web UI's development server) may
  // send anything but GET.
  bool isTrustedWriter(const net::ServerRequest& request) const;
  // Sent by the dashboard's own page and nothing else: its origin (not the
  // development server's), and, where the browser says where a request comes
  // from, the same origin. The one caller that may be handed a secret.
  bool isOwnPage(const net::ServerRequest& request) const;
  // A GET that has effects: refused when the page that sent it is not
  // trusted, or, when it names no page, when the browser says it came from
  // another site.
  bool refusesEffectfulGet(const net::ServerRequest& request) const;
  // A WebSocket upgrade: refused when it names an origin that is neither
  // trusted nor the dashboard's own page under one of this machine's names
  // (a browser always names it; programs need not).
  bool refusesUpgradeOrigin(const net::ServerRequest& request) const;

 private:
  DashboardAccessSettings settings_;
};

}  // namespace qv::dashboard
