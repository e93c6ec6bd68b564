#pragma once
// The session with the service: the requests to its web application (forks,
// tunnel allocation, blocked repeaters, update failures, disconnect), what a
// refusal or failure of them means, applying an allocation, the books of the
// repeater pool, and the dashboard connection state. One per worker process.

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logging/Catalogue.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "logging/QvRequests.hpp"
#include "session/ConnectionStatus.hpp"
#include "session/PortsErrorTable.hpp"
#include "session/SessionPeers.hpp"
#include "session/SessionRecords.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace qv {

// How a request to the service ended: an answer (any status), nothing (it
// timed out and the process is ending), or a failure.
struct RailsReply {
  enum class Kind { Answer, Empty, Failed };
  Kind kind = Kind::Empty;
  RequestResult result;
  std::shared_ptr<const BasicError> error;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

// The session answers its pool's calls (`TunnelSession`) and gives it the
// process's routes (`RepeaterRoutes`, from its request transport).
class QvConnectionManager : private TunnelSession, private RepeaterRoutes {
 public:
  using Done = std::function<void()>;
  using ErrorCallback = std::function<void(const PortsFailure&)>;
  using UpdateEntry = std::function<void(std::function<void()> continuation)>;

  // The session reads and writes its records, sends its requests through
  // `requests`, prints catalogue lines and ends the process through the
  // fatal-exit routine when a failure calls for it. Its repeater pool hands
  // every tunnelled connection to `streams` (local forwarding); the rest of
  // the worker it reaches through `peers`. Both outlive the session.
  QvConnectionManager(boost::asio::io_context& io, SessionRecords records, QvLogger& log, QvRequests& requests,
                      QvFatalExit& fatal, const QvErrorCatalogue& catalogue, TunnelledStreams& streams,
                      SessionPeers peers);
  ~QvConnectionManager();
  QvConnectionManager(const QvConnectionManager&) = delete;
  QvConnectionManager& operator=(const QvConnectionManager&) = delete;

  RepeaterPool& pool() { return pool_; }

  // Open repeater connections counted since the last allocation was applied.
  int connectionProgress = 0;
  bool isPostbackTriggered = false;
  // Unexplained refusals waited out so far (shared by the forks and the
  // allocation requests; reset only when the session gives up).
  int retriesConnectingQVCloud = 0;
  static constexpr int MAX_NUM_OF_RETRIES_QV_CLOUD = 5;
  // New allocations requested after a block report answered "retry".
  static constexpr int MAX_PROXY_PORT_RETRIES = 3;
  static constexpr double ANALYTICS_TIME_INFINITY = 7 * 24 * 60 * 60;

  // --- Requests to the service ---------------------------------------------
  // One request: path, method and the call's own parameters (added after the
  // common ones, winning over a common one of the same name). A time-out ends
  // the process (4002) and resolves empty.
  // While the worker stops, the answers to its other requests are dropped:
  // the stop decides how the process ends. `stopRequest` marks the stop's own
  // request, whose time-out resolves as a failure instead of ending the process.
  void sendRequestToRails(const std::string& path, const std::string& method, const nlohmann::ordered_json& own,
                          std::function<void(RailsReply)> done, bool stopRequest = false);
  // "/proxy/get_forks": the number of processes to run.
  void getForksToRunFromRails(Done ok, ErrorCallback err);
  // "/proxy/port": the tunnel allocation; `ok` once it has been applied.
  void getPortFromRails(Done ok, ErrorCallback err, UpdateEntry update = {});
  // "/proxy/block_from_qv_session": reports repeaters that gave up.
  void blackListRepeaterInQvSession(const std::vector<std::string>& hosts,
                                    std::function<void(const nlohmann::ordered_json& body)> onAnswer, Done onFailure);
  // "/user/disconnect_tunnel"; `done` once it has ended, however it ended (at
  // once when the process closes without telling the service). A time-out
  // does not turn the stop into a failure.
  void sendDisconnectTunnel(Done done);
  // "/proxy/binary_update_failed": `acknowledged` on a 200; anything else
  // ends the process with 0.
  void sendBinaryUpdateFailed(Done acknowledged);
  // The error callback of the forks and allocation requests.
  void getPortsErrorCallBack(const PortsFailure& failure);
  ErrorCallback portsErrorCallback();
  // The self-update, as the update entry of an allocation request that may
  // update.
  UpdateEntry updateEntry();

  // --- Applying an allocation ----------------------------------------------
  // Applies an allocation; the error text when a required part is missing
  // (the steps done before stay done).
  std::optional<std::string> getQvHostPortComplete(const nlohmann::ordered_json& allocation);
  static void getPortsSuccessDummyCallBack() {}

  // --- The repeater pool ---------------------------------------------------
  void onRepeaterConnection() override;
  void onRepeaterDisconnection() override;
  void connectionComplete();
  void minimumConnectionEstablished();
  // Asks the service for further repeaters.
  void resetConnection() override;
  void removeAlreadyPresentRepeater(std::vector<std::string>& hosts, std::vector<bool>& flags);
  // A manager's connection used up its retries.
  void repeaterFailureHookFn() override;
  void closeRepeaterConnection(QvRepeaterConnectionManager& manager);
  // Closes every local and repeater connection and empties the list.
  void disconnectTunnel();
  bool isConnected() const;
  // Forwards the hosts of these URLs on ports 80 and 443 (nothing: stops
  // marking specific hosts as forwarded).
  void setupSpecificHosts(const std::optional<std::vector<std::string>>& urls);

  // --- Dashboard connection state ------------------------------------------
  // The session owns it; the control interface and the dashboard read it,
  // the dashboard follows its changes.
  ConnectionStatus& connectionStatus() { return status_; }
  const ConnectionStatus& connectionStatus() const { return status_; }
  // The session failed: the state says why (outside app mode the dashboard
  // then opens itself); with event fields, reports "binary_startup_fail".
  void setBinaryRailsConnectionState(std::string message, std::optional<int> qvErrorCode,
                                     std::optional<nlohmann::ordered_json> eventFields = std::nullopt);
  // The dashboard is enabled and this process is no daemon child: session
  // errors become the connection state instead of ending the process.
  bool dashboardBranch() const;

 private:
  struct PortCallbacks;
  // What the pool calls besides the books above.
  void requestAllocation() override;
  void closedByRepeater(std::string message) override;
  // Repeater connections take the process's route and TLS context as they
  // stand at each attempt: the route is installed after the session exists.
  void openTunnel(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override;
  void openStream(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override;
  std::shared_ptr<boost::asio::ssl::context> tlsContext() override;

  void handlePortAnswer(const std::shared_ptr<PortCallbacks>& cb, RailsReply reply);
  void applyAllocationAndFinish(const std::shared_ptr<PortCallbacks>& cb, const nlohmann::ordered_json& allocation);
  void backOff(const PortsFailure& failure);
  void fatal(const std::string& message, const std::string& genre, int code, bool disableHelpSection,
             const nlohmann::ordered_json& metadata);
  nlohmann::ordered_json eventFields(const std::string& genre, int code, const nlohmann::ordered_json& metadata) const;
  void startForks(int count);
  void pushEvent(nlohmann::ordered_json event);
  std::string ltiKey() const;
  size_t repeaterCount() const;

  // Prints the catalogue entry of `code`.
  void printCatalogueEntry(int code, const CatalogueOptions& options);

  boost::asio::io_context& io_;
  SessionRecords r_;
  QvLogger& log_;
  QvRequests& requests_;
  QvFatalExit& fatal_;
  const QvErrorCatalogue& catalogue_;
  SessionPeers peers_;
  ConnectionStatus status_;
  RepeaterPool pool_;
};

}  // namespace qv
