#pragma once
// The dashboard's session routes: the connection state with the session
// token, a key taken from the key screen, disconnect, reconnect, ending the
// process, and the web UI's own events.

#include "dashboard/DashboardPeers.hpp"
#include "dashboard/DashboardRoutes.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "session/ConnectionStatus.hpp"
#include "session/KavrelHelpers.hpp"

namespace qv::dashboard {

struct SessionRouteRecords {
  const RunIdentity& identity;
  // A reconnect tags who asked.
  AnalyticsTags& analytics;
  const SessionFacts& facts;
  // The user's disconnect, a key's connect and the session token change it.
  ConnectionStatus& status;
  // A key that failed in app mode is dropped.
  AccessKeyDoor& keys;
};

class SessionRoutes final : public RouteGroup {
 public:
  SessionRoutes(SessionRouteRecords records, KavrelHelpers& helpers, DashboardEvents& events, DashboardStops& stops);

  bool handle(const RouteRequest& request, RouteReply reply) override;

 private:
  void status(const RouteReply& reply);
  void authorize(const RouteRequest& request, const RouteReply& reply);
  void disconnect(const RouteReply& reply);
  void reconnect(const RouteReply& reply);
  void kill(const RouteReply& reply);
  void sendEvent(const RouteRequest& request, const RouteReply& reply);
  // An error answer with the connection state's message.
  RouteAnswer stateError() const;

  SessionRouteRecords r_;
  KavrelHelpers& helpers_;
  DashboardEvents& events_;
  DashboardStops& stops_;
};

// A route's error answer.
RouteAnswer routeError(unsigned status, std::string text);

}  // namespace qv::dashboard
