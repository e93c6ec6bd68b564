#pragma once
// What start-up runs once the command line has been read, each in the layer
// that does it: the checks and post-processing (config's own
// `StartupValidation`), the proxy step (netenv's `QvProxySetup`) and the
// connectivity diagnostics (debugutil's `QvDebugUtility`). The argument
// processing is built with them, so a missing one does not compile. `Done`
// is each call's continuation.

#include <functional>

namespace qv {

class StartupCheckStep {
 public:
  using Done = std::function<void()>;
  // The start-up checks and the post-processing of the records; calls
  // `next` unless the process ends.
  virtual void validateAndPostProcess(Done next) = 0;

 protected:
  ~StartupCheckStep() = default;
};

class StartupProxyStep {
 public:
  using Done = std::function<void()>;
  // Tells the user what the supervisor's proxy discovery found (in the main
  // process only; a fork says nothing).
  virtual void printProxyDiscoveryNotices() = 0;
  // Adds the system's CA certificates to outgoing TLS
  // ("--use-system-installed-ca").
  virtual void addSystemCertificates() = 0;
  // Installs the outgoing routing for the configured proxy (moving a local
  // proxy record into `proxy` once it is in place), then `done`.
  virtual void installProxyRouting(Done done) = 0;

 protected:
  ~StartupProxyStep() = default;
};

class StartupDiagnosticsStep {
 public:
  using Done = std::function<void()>;
  // Runs the connectivity diagnostics, then `done`.
  virtual void runDiagnostics(Done done) = 0;

 protected:
  ~StartupDiagnosticsStep() = default;
};

// The three steps, as the argument processing is built with them.
struct StartupSteps {
  StartupCheckStep& checks;
  StartupProxyStep& proxy;
  StartupDiagnosticsStep& diagnostics;
};

}  // namespace qv
