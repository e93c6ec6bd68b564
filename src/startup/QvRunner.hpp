#pragma once
// The worker's controller: its process handlers and the start sequence that
// brings up every other part in order.

#include <sys/types.h>

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/AccessKey.hpp"
#include "control/ControlPeers.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"
#include "session/ConnectionStatus.hpp"
#include "startup/QvProcessUtils.hpp"

namespace qv {

// The parts the start sequence drives. The Worker wires each to the component
// that provides it; a part that is not there leaves its default.
struct RunnerHooks {
  using Done = std::function<void()>;
  using ReadyCallback = std::function<void()>;

  // Argument processing: parse, settings file, checks, post-processing, proxy
  // step; calls `next` when start-up may go on (or ends the process).
  std::function<void(Done next)> processArgs;
  // The daemon path (launcher or child).
  std::function<void()> daemonPath;
  // Ends the other instances the query selects, sparing one process id;
  // `done` once they are gone (or the wait gave up, or the search failed).
  std::function<void(ProcessQuery query, std::optional<pid_t> spare, Done done)> findAndKill;
  // Starts the folder server on `localFolderPath`, stores its port, then `done`.
  std::function<void(Done done)> startFolderServer;
  // Starts the control interface and calls `continuation` with the ready
  // callback: at once in identifier-only mode, once its HTTPS port listens
  // otherwise, never in app mode.
  std::function<void(std::function<void(ReadyCallback)> continuation)> startControlAPI;
  // Opens the app-mode day log.
  Done initLogFile;
  // The dashboard.
  Done startDashboard;
  std::function<bool()> dashboardAvailable;
  Done openDashboardInBrowser;
  // "/proxy/get_forks"; `done` once its answer has been handled.
  std::function<void(Done done)> getForks;
  // "/proxy/port": `success` once the allocation has been applied.
  std::function<void(Done success)> getPortFromRails;
  // Whether any repeater connection of the session is open.
  std::function<bool()> isConnected;
  // Closes the tunnel: every local connection, every repeater connection.
  Done closeTunnel;
  // "/user/disconnect_tunnel"; `done` once it has ended, however it ended.
  std::function<void(Done done)> sendDisconnectTunnel;
  // Posts an event to the event service.
  std::function<void(nlohmann::ordered_json event)> sendEvent;
  // A fork's messages to the main worker.
  std::function<void(const nlohmann::json& message)> sendToMainWorker;
  // A main worker with forks counts its own connection ("minimum" or "complete").
  std::function<bool(const std::string& which)> countOwnConnection;
  // Which proxy a PAC file names for a host ("DIRECT" or a proxy).
  std::function<void(const std::string& host, std::function<void(std::string)> answer)> pacProxyFor;
  // The loopback alias host name remote browsers use for localhost.
  std::function<std::string()> loopbackAliasHost;
};

class QvRunner : public ControlStops {
 public:
  using Done = std::function<void()>;

  // `key`: whether start-up has a key, and the other instances "--force"
  // ends; `status` says connected once the start-up's allocation is applied.
  QvRunner(Context& ctx, const AccessKey& key, ConnectionStatus& status);

  RunnerHooks hooks;
  bool exiting = false;

  // Steps 1 and 2: handlers, then the ordinary start or the daemon path.
  void start();
  // The ordinary start (steps 3 to 6).
  void init();

  // Links from the session (step 11).
  void minimumConnectionEstablished();
  void connectionComplete();
  // The session's failure hook: no repeater could be reached.
  void failureHook();
  // Step 12, run when the first repeater connection is seen open.
  void displayConnectedMessage();
  // Polls for the first open repeater connection, then prints the connected
  // message (also for a session started by a key that arrived at run time).
  void startConnectedPoll();
  // The missing-key handling (step 10).
  void handleNullKey();
  // The stops. `disconnect`: close the tunnel, tell the service (unless the
  // process closes without telling it), wait until no repeater is connected,
  // end with 0; only the first call does anything. `disconnectWithoutExit`:
  // the same without ending the process. `disconnectConnections`: closes the
  // tunnel only. The control interface calls the first and the last.
  void disconnect(Done callback = nullptr) override;
  void disconnectWithoutExit(Done callback = nullptr);
  void disconnectConnections(Done callback = nullptr) override;
  void sendDisconnectTunnelToRails(Done done);
  void waitForDisconnectAndExit(Done callback);

  // Requests the allocation; public for the parts that start the tunnel later
  // (a key arriving through the control interface or the dashboard).
  void requestAllocation(std::function<void()> ready);

  static std::string makeRunIdentifier();
  // Daemon path when no argument holds "quorvane-fork" and either a daemon
  // flag is given or QUORVANE_DAEMON is "true".
  static bool takesDaemonPath(const std::vector<std::string>& args, const std::optional<std::string>& daemonEnv);

 private:
  void installHandlers();
  void afterArgs();
  void startTheShow();
  void connect();
  void onControlReady(std::function<void()> ready);
  void checkIfConnected(std::function<void()> callback);
  bool isKavrelEnabled() const;

  Context& ctx_;
  const AccessKey& key_;
  ConnectionStatus& status_;
  boost::asio::steady_timer connectedPoll_;
  boost::asio::steady_timer disconnectPoll_;
};

}  // namespace qv
