#pragma once
// The periodic health report of a worker (the main worker and each fork):
// memory, forks, counts and resolution times of tunnelled connections,
// repeater health and bytes relayed, posted as the tunnel event
// "POSTBACK_ANALYTICS" at the interval the tunnel allocation gives; and the
// start-up time reports of a run with forks ("POSTBACK_STARTUP_TIME").

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "logging/QvPeriodicEvent.hpp"
#include "logging/ResolutionTimes.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"

namespace qv {

class TunnelEvents;

// Counters of local forwarding since the process started.
struct LocalSocketCounts {
  uint64_t resolved = 0;    // local connections that ended as resolved
  uint64_t failed = 0;      // ... and as failed
  uint64_t active = 0;      // entries in the table of local connections
  uint64_t upstream = 0;    // bytes written to local sockets
  uint64_t downstream = 0;  // bytes read from local sockets
};

// Where the payload's figures come from: parts above this layer, wired by
// the Worker. An empty one counts as nothing (0, an empty list or record).
struct AnalyticsSources {
  // Forks whose channel to the main worker is still connected.
  std::function<int()> activeForksCount;
  std::function<LocalSocketCounts()> localSockets;
  // How long the resolved local connections stayed open.
  std::function<const ResolutionTimes&()> resolutionTimes;
  // Repeater connection managers in the session's list, whatever their state.
  std::function<size_t()> repeaterCount;
  // Repeater address -> {"disconnects": n}.
  std::function<nlohmann::ordered_json()> repeatersHealth;
};

struct AnalyticsRecords {
  const RunIdentity& identity;
  const SessionFacts& facts;
  const QvEnvironment& env;
};

class QvPostbackAnalytics {
 public:
  static constexpr const char* POSTBACK_ANALYTICS_EVENT = "POSTBACK_ANALYTICS";
  static constexpr const char* POSTBACK_STARTUP_TIME_EVENT = "POSTBACK_STARTUP_TIME";
  // Seconds; used when the allocation gives 0.
  static constexpr double POSTBACK_ANALYTICS_INTERVAL = 300;

  QvPostbackAnalytics(boost::asio::io_context& io, AnalyticsRecords records, TunnelEvents& events);
  ~QvPostbackAnalytics();

  AnalyticsSources sources;

  // (Re)starts the process's one health reporter: every `intervalSeconds`
  // (300 when 0), with a "start" report at once when `sendInit`.
  void startPostbackAnalytics(double intervalSeconds, bool sendInit);
  // The health payload now.
  nlohmann::ordered_json localTunnelEventPayload();
  // The start-up time report: `now` minus the process's start time.
  void postStartupTime(std::chrono::system_clock::time_point now);
  nlohmann::ordered_json startupTimePayload(std::chrono::system_clock::time_point now) const;

  // The reporter running now, if any.
  const QvPeriodicEvent* reporter() const { return reporter_.get(); }

  // Nothing for an empty list; for 0 the list's first element as it
  // stands; otherwise the element at ceil(length * percent / 100) - 1 of
  // the list sorted ascending in place.
  static std::optional<int64_t> getPercentile(double percent, std::span<int64_t> list);

 private:
  void addIdentity(nlohmann::ordered_json& payload) const;

  boost::asio::io_context& io_;
  const AnalyticsRecords r_;
  TunnelEvents& events_;
  std::unique_ptr<QvPeriodicEvent> reporter_;
};

}  // namespace qv
