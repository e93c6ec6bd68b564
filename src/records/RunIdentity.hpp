#pragma once
// Who this process is and how it runs: its role, versions and platform, the
// identifiers it was started with and the modes its arguments chose.
// Written during start-up only (the runner's first step, the build
// environment, the command line's processing and the app rules, through the
// start sequence's Context); every component reads it through a `const&`.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct RunIdentity {
  // Not a fork (no fork id in the environment), from the moment it loads.
  bool isMainProcess = true;
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
  // The run identifier: 20 random characters, ":" and the epoch milliseconds.
  std::optional<std::string> runningBinaryParentId;
  std::string browserName;
  std::optional<std::string> browserVersion;
  std::optional<double> appVersion;
  std::optional<std::string> semanticBinaryVersion;
  // The desktop installer's version ("--app-version").
  std::optional<std::string> installerVersion;
  std::optional<std::string> osName;
  std::string pathSeparator = "/";
  // The transports this process can open towards repeaters and relays.
  struct TransportKinds {
    bool webSocket = true;
    bool eventSource = true;
  };
  std::optional<TransportKinds> nativeWindow;
  std::optional<std::string> nodeExecMode;
  // The "--identifier" value, and the desktop app's local identifier.
  std::optional<std::string> machineId;
  std::optional<std::string> appIdentifier;

  // Identifier-only mode: no local control interface.
  bool onlyGantrel = false;
  std::optional<bool> isApp;
  // A daemon child ("-daemonInstance").
  std::optional<bool> daemonInstance;
  // "--force".
  bool killOtherRunning = false;
  // A fork: the allocation request asks for no update.
  bool skipVersionUpdate = false;
  // Processes asked for by "--parallel-runs" (1 in app mode; 0: ask the service).
  int userSpecifiedForksCount = 0;
  std::string config_file_path = "qv_local.json";
  // The command line allows the dashboard (the dashboard itself may still
  // switch off for good, KavrelApp::isKavrelEnabled).
  bool enableKavrelDashboard = true;
  // The origins the control interface accepts; "--trusted-hosts" appends.
  std::vector<std::string> POSSIBLE_ACCES_HEADER_VALUES;
};

}  // namespace qv
