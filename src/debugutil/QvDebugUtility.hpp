#pragma once
// QvDebugUtility: the connectivity diagnostics of "--debug-utility" with
// "--debug-url". It tests the service host over HTTP and HTTPS, the
// configured upstream proxy in four ways, and the user's URL directly and
// through the proxy, strictly one probe after the other; each probe prints
// its report section and leaves its result records in `result`, which the
// tunnel request sends and the dashboard's debug requests answer with.
//
// Every operation takes a deadline: a caller that must answer within a
// limit of its own (a dashboard request) passes one, and every probe still
// to run ends by it with a time-out record. At start-up there is none.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/StartupSteps.hpp"
#include "debugutil/DebugProbes.hpp"
#include "debugutil/DebugReport.hpp"
#include "debugutil/DebugTargets.hpp"
#include "records/CommandConfigs.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/Settings.hpp"
#include "session/SessionPeers.hpp"

namespace qv {

class QvLogger;

// The records the diagnostics read at each run.
struct DebugUtilityRecords {
  const Settings& settings;              // the public web host, the probes' idle limit
  const RepeaterConfig& repeaterConfig;  // the service host
  const CommandConfigs& commandConfigs;  // the proxy, the local proxy, the debug URL
};

// Also start-up's diagnostics step (`StartupDiagnosticsStep`): `start`.
class QvDebugUtility : public DiagnosticsResults, public StartupDiagnosticsStep {
 public:
  // Every record a call made, in order (also saved in `result`).
  using Done = std::function<void(DebugRecords)>;

  // The probes trust what the process trusts (`tls`).
  QvDebugUtility(boost::asio::io_context& io, DebugUtilityRecords records, QvLogger& log, net::TlsClientSettings& tls);

  // One full run: `init`, the service host directly, through the host-port
  // proxy when one is configured, then the debug URL; `done` once the run's
  // closing line is printed.
  void start(std::function<void()> done);
  void runDiagnostics(std::function<void()> done) override { start(std::move(done)); }
  // Empties `result` and rebuilds the service probes from the service host.
  void init();

  // The records since the last `init`, keyed "0", "1", ... in the order made.
  const nlohmann::ordered_json& result() const override { return result_; }
  // The same as a list, in key order.
  nlohmann::ordered_json resultValues() const;
  const RequestParams& requestParams();

  // Probes 1 and 2: the service host over HTTP and HTTPS.
  void debugConnectivityToQVWithoutProxy(ProbeDeadline deadline, Done done);
  // Probes 3 to 6 through `proxy`, else through the configured host-port
  // proxy; none without a proxy to go through.
  void debugConnectivityToQVWithProxy(const std::optional<ProxyRecord>& proxy, ProbeDeadline deadline, Done done);
  // Probes 7 to 10: the URL directly, then through the local proxy, else the
  // host-port proxy (the raw-socket probes for http: URLs only).
  void debugConnectivityToUserURL(const std::string& url, ProbeDeadline deadline, Done done);
  // Probe 7 alone.
  void connectToUserURL(const std::string& url, ProbeDeadline deadline, Done done);
  // Probe 8 alone, through `proxy`, else as probes 7 to 10 choose.
  void connectToUserURLWithProxy(const std::string& url, const std::optional<ProxyRecord>& proxy,
                                 ProbeDeadline deadline, Done done);

  // The single probes of the service host.
  void sendHTTPRequestToQV(ProbeDeadline deadline, Done done);
  void sendHTTPSRequestToQV(ProbeDeadline deadline, Done done);
  void sendHTTPRequestToQVWithProxy(const ProxyRecord& proxy, ProbeDeadline deadline, Done done);
  void sendHTTPSRequestToQVWithProxy(const ProxyRecord& proxy, ProbeDeadline deadline, Done done);
  void sendHTTPRequestToProxyViaTCPConnectMethod(const ProxyRecord& proxy, ProbeDeadline deadline, Done done);
  void sendHTTPRequestToProxyViaDirectSocketWriteMethod(const ProxyRecord& proxy, ProbeDeadline deadline, Done done);

  // Ends every probe under way; their runs end without calling back.
  void stop() { probes_.stopAll(); }
  size_t liveConnections() const { return probes_.liveConnections(); }

 private:
  using Step = std::function<void(ProbeDeadline, Done)>;
  void runInOrder(std::vector<Step> steps, ProbeDeadline deadline, Done done);
  // Completes with no records (there was nothing to probe).
  void finishEmpty(Done done);
  void saveResult(nlohmann::ordered_json record);
  // `done` that first saves the records in `result`.
  Done saving(Done done);
  // The proxy the URL probes go through when the caller names none.
  std::optional<ProxyRecord> urlProxy() const;

  boost::asio::io_context& io_;
  DebugUtilityRecords records_;
  DebugReport report_;
  DebugProbes probes_;
  std::optional<RequestParams> requestParams_;
  nlohmann::ordered_json result_ = nlohmann::ordered_json::object();
};

}  // namespace qv
