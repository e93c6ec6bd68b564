#pragma once
// What the control interface calls in the rest of the worker. The Worker
// fills these; an empty hook does nothing (a query answers as noted).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/AccessKey.hpp"

namespace qv {

// The sizes of local forwarding's two tables, for the memory snapshot.
struct ForwardingTableSizes {
  // Repeater ids with an entry in the table of local connections, and in
  // the table of kept socket summaries.
  size_t connectionRepeaters = 0;
  size_t summaryRepeaters = 0;
  // Entries over all repeater ids.
  size_t connections = 0;
  size_t summaries = 0;
};

struct ControlHooks {
  using Done = std::function<void()>;

  // --- The session ---------------------------------------------------------
  // Whether any repeater connection is open (empty: none is).
  std::function<bool()> isConnected;
  // Forwards only these hosts (on ports 80 and 443); nothing: stops doing so.
  std::function<void(const std::optional<std::vector<std::string>>& hosts)> setupSpecificHosts;
  // Starts a tunnel session for the key in the connection settings.
  std::function<void(Done success, Done failure)> startBinaryWithProxyPort;

  // --- The worker's stops --------------------------------------------------
  // The stop sequence that ends the process.
  Done disconnect;
  // Closes every local and repeater connection without telling the service.
  Done disconnectConnections;

  // --- The desktop app -----------------------------------------------------
  // Whether the process runs for the desktop app ("--app", or its identifier).
  std::function<bool()> checkForApp;
  // Whether the local identifier is the app's.
  std::function<bool()> isAppIdentifier;
  // A key handed over under the app identifier.
  std::function<AccessKey(const std::string& key)> getConfigKeyForApp;
  // The control port is held: by an app instance (`avoided`, identifier-only
  // mode is then on) or by anything else (`clash`).
  std::function<void(Done avoided, Done clash)> handleAuthServerPortClash;
  // The message to the desktop installer ({message, type}).
  std::function<void(const std::string& message, const std::string& type)> sendResponseToAppInstaller;
  // Opens the app-mode day log.
  Done initLogFile;

  // --- Neighbours ----------------------------------------------------------
  // Starts the dashboard.
  Done startDashboard;
  // Asks the control interface's own plain-HTTP port for "/check" once.
  Done pingPollingServer;
  // The sizes of local forwarding's tables.
  std::function<ForwardingTableSizes()> forwardingTables;
  // The address the servers listen on.
  std::function<std::string()> getServerHost;
};

}  // namespace qv
