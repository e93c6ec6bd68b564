#pragma once
// What the dashboard calls in the rest of the worker. The Worker fills these;
// an empty hook does nothing.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::dashboard {

struct DashboardHooks {
  using Done = std::function<void()>;

  // --- The worker's stops --------------------------------------------------
  // Closes every local and repeater connection and tells the service, without
  // ending the process.
  Done disconnectWithoutExit;
  // Interrupts this process as Ctrl-C would: its handler runs the stop
  // sequence and ends it.
  Done interruptProcess;
  // Ends the process after the browser could not be opened, with the exit
  // code of the error that needed the dashboard (`why` goes to the report).
  std::function<void(const std::string& why, std::optional<int> qvErrorCode)> exitAfterOpenFailure;

  // --- Neighbours ----------------------------------------------------------
  // Closes the control interface's servers with their open connections.
  Done releaseControlPorts;
  // Ships a log record with its type and kind (the same text).
  std::function<void(nlohmann::ordered_json record, std::string kind)> postLog;
  // The service host the running session talks to (the pages may call it).
  std::function<std::string()> serviceHost;
  // A fork's network-log message to the main worker.
  std::function<void(const nlohmann::ordered_json& message)> sendToParent;

  // --- The platform ----------------------------------------------------------
  // The address the servers listen on.
  std::function<std::string()> getServerHost;
  // Runs `program` with the URL and reports whether it ended with code 0
  // (`why` says what went wrong otherwise).
  std::function<void(const std::string& program, const std::string& url,
                     std::function<void(bool opened, std::string why)> done)>
      runBrowserOpener;
  // The value of an environment variable.
  std::function<std::optional<std::string>(const std::string& name)> getEnv;
};

}  // namespace qv::dashboard
