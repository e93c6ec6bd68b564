#pragma once
// The dashboard's debug requests:
//   GET  "/debug-connection"              the service-host probes, directly or through a proxy named in the query
//   GET  "/debug-url"                     the probe of one URL, directly or through that proxy
//   POST "/debug/vanilla-http-request"    the client fetches a URL itself (directly or through its proxy)
//   POST "/debug/repeater-http-request"   the service fetches a URL through a repeater
// Each answers within its own limit, below the dashboard's: the probes by a
// deadline, the fetches by their time-out, the repeater's answer by its wait.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/DashboardRoutes.hpp"
#include "dashboard/DebugHttpFetch.hpp"
#include "dashboard/DebugRequestRecord.hpp"
#include "dashboard/UrlFetchWaiters.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {
class QvLogger;
}

namespace qv::dashboard {

// What the debug requests call elsewhere: one small interface per component
// that answers them, so a missing one does not compile.

// The diagnostics' probes.
class DebugProbes {
 public:
  using Records = std::vector<nlohmann::ordered_json>;
  // The result records of the probes of one call (they print their report
  // sections as they go).
  using ProbesDone = std::function<void(Records)>;
  using Deadline = std::chrono::steady_clock::time_point;

  // A new run: the records of earlier calls are left behind.
  virtual void init() = 0;
  // The probe groups; each answers `done` once, by the deadline.
  virtual void debugConnectivityToQVWithoutProxy(Deadline deadline, ProbesDone done) = 0;
  virtual void debugConnectivityToQVWithProxy(const ProxyRecord& proxy, Deadline deadline, ProbesDone done) = 0;
  virtual void connectToUserURL(const std::string& url, Deadline deadline, ProbesDone done) = 0;
  virtual void connectToUserURLWithProxy(const std::string& url, const ProxyRecord& proxy, Deadline deadline,
                                         ProbesDone done) = 0;

 protected:
  ~DebugProbes() = default;
};

// The session's repeater connections.
class RepeaterFrames {
 public:
  // Writes a frame to every connected repeater; false when none is connected.
  virtual bool writeToConnectedRepeater(uint32_t ref, uint16_t code, std::string_view payload) = 0;

 protected:
  ~RepeaterFrames() = default;
};

struct DebugRoutePeers {
  DebugProbes& probes;
  RepeaterFrames& repeaters;
  // The process's ways out for the local fetch.
  DebugFetchRoutes& fetchRoutes;
};

struct DebugRouteOptions {
  // The longest a debug request may take before it answers; below the
  // dashboard's own limit (60 s), so that no request is answered twice.
  std::chrono::milliseconds requestLimit{58000};
  // How long a repeater fetch waits for the repeater's answer.
  std::chrono::milliseconds repeaterWait{55000};
  DebugFetchOptions fetch;
};

class DebugRoutes : public RouteGroup {
 public:
  DebugRoutes(boost::asio::io_context& io, DebugRouteOptions options, QvLogger& log, DashboardEvents& events,
              DebugRoutePeers peers);
  ~DebugRoutes() override;

  bool handle(const RouteRequest& request, RouteReply reply) override;

  // A repeater's answer to a URL fetch (the event "code-url-fetch").
  void onUrlFetchAnswer(const nlohmann::ordered_json& answer);

  // Ends every fetch and wait under way; their requests get no answer here.
  void stop();
  size_t pending() const { return fetch_.liveFetches() + waiters_.waiting(); }

 private:
  void debugConnection(const RouteRequest& request, RouteReply reply);
  void debugUrl(const RouteRequest& request, RouteReply reply);
  void vanillaHttpRequest(const RouteRequest& request, RouteReply reply);
  void repeaterHttpRequest(const RouteRequest& request, RouteReply reply);
  // The local fetch into `record`, then the event for a failure, then the answer.
  void fetchLocally(const std::string& url, const nlohmann::json& debugConfig, DebugRecord record,
                    DebugHttpFetch::Deadline deadline, RouteReply reply);
  // The answer of a POST route; a record with an error also goes out as the
  // event "DEBUG_UTILITY".
  void answerRecord(DebugRecord record, const RouteReply& reply);
  DebugHttpFetch::Deadline deadline() const;

  DebugRouteOptions options_;
  QvLogger& log_;
  DashboardEvents& events_;
  DebugRoutePeers peers_;
  DebugHttpFetch fetch_;
  UrlFetchWaiters waiters_;
};

}  // namespace qv::dashboard
