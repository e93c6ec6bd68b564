#pragma once
// What the process tells the service's event service: events that carry the
// log trace (a common set of fields identifying the run), log records shipped
// to the log-collection endpoint the service names, and the one-off check of
// the control interface's polling port.
//
// Nothing here fails towards its caller: a post that cannot be sent, fails or
// times out is printed at debug level at most, and `done` is still called.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/CommandConfigs.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelFacts.hpp"

namespace qv {

class QvLogger;
class QvRequests;
class EventSecrets;

// The control interface's plain-HTTP port, which the polling check asks.
inline constexpr unsigned short POLLING_SERVER_PORT = 45691;

// What a trace and a post read, never write: the run's identity and
// versions, the command line, the service's hosts.
struct EventRecords {
  const RunIdentity& identity;
  const SessionFacts& facts;
  const TunnelFacts& tunnelFacts;
  const QvEnvironment& env;
  const CommandLineProcessor& cmd;
  const ProcessControl& process;
  const RepeaterConfig& repeaterConfig;
  const Settings& settings;
};

class QvEvents {
 public:
  QvEvents(boost::asio::io_context& io, EventRecords records, QvLogger& log, QvRequests& requests,
           const EventSecrets& secrets);

  // The log trace of a payload: the run's common fields in a fixed order,
  // then every field of the payload (a payload field of the same name
  // replaces the trace's), reduced to plain JSON.
  nlohmann::ordered_json getLoggingTrace(const nlohmann::ordered_json& payload) const;

  // Posts one event built from `payload`, after adding the machine's
  // addresses, its system data and the discovered proxy (without
  // credentials) to it. `done` (when given) is called once, when the post
  // has answered or failed; it is never called before this returns.
  void pushToTavix(nlohmann::ordered_json payload, std::function<void()> done = {});
  // Posts a finished event record as it is (the dashboard builds its own).
  // `name` only names it in debug lines. `done` as above.
  void postEventRecord(const nlohmann::ordered_json& event, const std::string& name, std::function<void()> done = {});

  // Ships a log record to the log-collection endpoint, or, while the service
  // has named none, posts it as an event. `done` is called once, when the
  // request has loaded or failed.
  void postLogsToMurlox(nlohmann::ordered_json record, std::string type = "chrome_log",
                        std::optional<std::string> kind = std::nullopt, bool ual = false,
                        std::function<void()> done = {});

  // Asks the control interface's plain-HTTP port for "/check" once; any
  // answer but 200, or a refused connection, is reported as the event
  // "binary_polling_inaccessible". A time-out reports nothing.
  void pingPollingServer(unsigned short port = POLLING_SERVER_PORT);

  // Calls `done` once no event post or log shipment is in flight (on the
  // next turn of the loop when none is), so that a process about to end can
  // let what it reported go out first. Each waiter is called once.
  void whenSettled(std::function<void()> done);
  size_t inFlight() const { return inFlight_; }

  // The event that `pushToTavix` posts for a payload, secrets masked.
  nlohmann::ordered_json buildEvent(nlohmann::ordered_json& payload) const;
  // The address of a log record's shipment.
  std::string logShipmentUrl(const nlohmann::ordered_json& record, const std::string& type,
                             const std::optional<std::string>& kind, bool ual) const;

  // The time every trace and shipment is stamped with.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // How long a post may stay without progress.
  std::chrono::milliseconds postTimeout{3000};
  // How long the polling check waits for its answer.
  std::chrono::milliseconds pollingTimeout{3000};

 private:
  std::vector<std::string> secrets() const;
  // `done` wrapped so that it runs once, and counted as in flight until then.
  std::function<void()> tracked(std::function<void()> done);
  void settled();

  boost::asio::io_context& io_;
  const EventRecords r_;
  QvLogger& log_;
  QvRequests& requests_;
  const EventSecrets& secrets_;
  size_t inFlight_ = 0;
  std::vector<std::function<void()>> settledWaiters_;
};

}  // namespace qv
