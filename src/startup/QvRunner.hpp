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
#include "startup/RunnerPeers.hpp"

namespace qv {

class QvRunner : public ControlStops {
 public:
  using Done = std::function<void()>;

  // `key`: whether start-up has a key, and the other instances "--force"
  // ends; `status` says connected once the start-up's allocation is applied;
  // `peers`: the parts the start sequence and the stops drive.
  QvRunner(Context& ctx, const AccessKey& key, ConnectionStatus& status, RunnerPeers peers);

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
  RunnerPeers peers_;
  boost::asio::steady_timer connectedPoll_;
  boost::asio::steady_timer disconnectPoll_;
};

}  // namespace qv
