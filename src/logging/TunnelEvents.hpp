#pragma once
// Tunnel events: the health and start-up time reports of the periodic
// analytics. They have a record form and an event type of their own
// ("local_tunnel_events") and carry no log trace.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "records/Settings.hpp"

namespace qv {

class QvLogger;
class QvRequests;

// The JSON record of one tunnel event: the payload under `data.event_json`,
// its `ltiId` as `data.local_tunnel_info_id`.
nlohmann::ordered_json buildTunnelEvent(const std::string& eventName, const nlohmann::ordered_json& payload,
                                        std::chrono::system_clock::time_point now);

class TunnelEvents {
 public:
  TunnelEvents(QvRequests& requests, const Settings& settings, QvLogger& log);

  // Posts one tunnel event to the event service, always over HTTPS (once
  // more directly when the proxy route fails it). `done` (when given) runs
  // once the post has answered or failed; failures are printed at debug
  // level only.
  void pushToTavix(const std::string& eventName, const nlohmann::ordered_json& payload,
                   std::function<void()> done = {});

  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds postTimeout{3000};

 private:
  QvRequests& requests_;
  const Settings& settings_;
  QvLogger& log_;
};

}  // namespace qv
