#pragma once
// What the repeater pool calls outside the tunnel: one small interface per
// component that answers it. The pool is built with all of them
// (`TunnelPeers`), so a missing one does not compile.
//
//   TunnelSession    the session: repeater connections opened and lost, a
//                    reset, a further allocation, a manager that gave up,
//                    a close signal that leaves nothing open
//   RepeaterRoutes   the process's routes and TLS context for repeater
//                    connections (`directRepeaterRoutes` without a proxy)
//   TunnelTelemetry  events and log records to the service
//   UrlFetchAnswers  the dashboard's URL fetches a repeater answered
//
// Local forwarding is no peer here: the pool is built with it
// (`TunnelledStreams`, TunnelledStreams.hpp).

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/HttpClient.hpp"

namespace qv {

class TunnelSession {
 public:
  // A repeater connection opened.
  virtual void onRepeaterConnection() = 0;
  // A repeater connection was closed by the repeater (or its network).
  virtual void onRepeaterDisconnection() = 0;
  // Asks the service for further repeaters (reset signal).
  virtual void resetConnection() = 0;
  // Requests a new tunnel allocation whose managers join the list (the
  // first backup ping of the process).
  virtual void requestAllocation() = 0;
  // A manager's connection used up its retries (after the log record that
  // tells the service).
  virtual void repeaterFailureHookFn() = 0;
  // A close signal closed the last open repeater connection: the process
  // ends with the signal's text.
  virtual void closedByRepeater(std::string message) = 0;

 protected:
  ~TunnelSession() = default;
};

// Asked at each attempt: the process's routes may be installed, or reset,
// after the pool exists.
class RepeaterRoutes {
 public:
  // WebSocket connections: a tunnel through the proxy whatever the scheme.
  virtual void openTunnel(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                          boost::asio::cancellation_slot slot, net::OpenHandler done) = 0;
  // The HTTP fallback's event stream and posts: the route of the process's
  // own HTTP(S) requests.
  virtual void openStream(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                          boost::asio::cancellation_slot slot, net::OpenHandler done) = 0;
  // The process's one TLS client context (so certificates added to it count
  // here too); null: the pool's own.
  virtual std::shared_ptr<boost::asio::ssl::context> tlsContext() = 0;

 protected:
  ~RepeaterRoutes() = default;
};

// Direct connections and the pool's own TLS context: a pool with no process
// route to follow.
RepeaterRoutes& directRepeaterRoutes();

class TunnelTelemetry {
 public:
  // An event to the event service.
  virtual void pushToTavix(nlohmann::ordered_json event) = 0;
  // A log record of `type` and `kind` to the log-collection endpoint.
  virtual void postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) = 0;

 protected:
  ~TunnelTelemetry() = default;
};

class UrlFetchAnswers {
 public:
  // The answer to a URL fetch, for the dashboard's event "code-url-fetch":
  // the repeater's record with its members in the order it sent them.
  virtual void urlFetchAnswered(const nlohmann::ordered_json& answer) = 0;

 protected:
  ~UrlFetchAnswers() = default;
};

struct TunnelPeers {
  TunnelSession& session;
  RepeaterRoutes& routes;
  TunnelTelemetry& telemetry;
  UrlFetchAnswers& urlFetches;
};

}  // namespace qv
