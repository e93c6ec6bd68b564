#pragma once
// What the dashboard's server and its session routes call in the rest of the
// worker: one small interface per component that answers it. `KavrelApp` is
// built with all of its own (`KavrelPeers`), so a missing one does not
// compile.
//
//   DashboardStops     the worker's stops the session routes ask for
//   ControlPorts       the control interface's servers ("/release-ports")
//   DashboardLogs      the log collection (bad requests, exceptions)
//   MainWorkerChannel  a fork's channel to the main worker
//   ListenAddress      where the servers listen (the app rules)
//   BrowserOpener      the program that opens the dashboard in a browser

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "logging/EventSecrets.hpp"
#include "logging/FatalExit.hpp"

namespace boost::asio {
class io_context;
}

namespace qv::platform {
class ChildWatcher;
}

namespace qv::dashboard {

class DashboardStops {
 public:
  // Closes every local and repeater connection and tells the service,
  // without ending the process.
  virtual void disconnectWithoutExit() = 0;
  // Interrupts this process as Ctrl-C would: its handler runs the stop
  // sequence and ends it.
  virtual void interruptProcess() = 0;

 protected:
  ~DashboardStops() = default;
};

class ControlPorts {
 public:
  // Closes the control interface's servers with their open connections.
  virtual void releaseControlPorts() = 0;

 protected:
  ~ControlPorts() = default;
};

class DashboardLogs {
 public:
  // Ships a log record with its type and kind (the same text).
  virtual void postLog(nlohmann::ordered_json record, std::string kind) = 0;

 protected:
  ~DashboardLogs() = default;
};

class MainWorkerChannel {
 public:
  // A fork's network-log message to the main worker; the main worker itself
  // never sends one.
  virtual void sendToMainWorker(const nlohmann::ordered_json& message) = 0;

 protected:
  ~MainWorkerChannel() = default;
};

class ListenAddress {
 public:
  // The address the servers listen on.
  virtual std::string serverHost() const = 0;

 protected:
  ~ListenAddress() = default;
};

class BrowserOpener {
 public:
  using Done = std::function<void(bool opened, std::string why)>;
  // Runs `program` with the URL and reports whether it ended with code 0
  // (`why` says what went wrong otherwise); `done` runs once, on the loop.
  virtual void runBrowserOpener(const std::string& program, const std::string& url, Done done) = 0;
  // The value of an environment variable (the browser the user names).
  virtual std::optional<std::string> environmentValue(const std::string& name) const = 0;

 protected:
  ~BrowserOpener() = default;
};

// The system's opener: the program runs as a child of this process; one
// that still runs after `wait` counts as opened.
class SystemBrowserOpener final : public BrowserOpener {
 public:
  SystemBrowserOpener(boost::asio::io_context& io, platform::ChildWatcher& children, std::chrono::milliseconds wait);
  void runBrowserOpener(const std::string& program, const std::string& url, Done done) override;
  std::optional<std::string> environmentValue(const std::string& name) const override;

 private:
  boost::asio::io_context& io_;
  platform::ChildWatcher& children_;
  std::chrono::milliseconds wait_;
};

struct KavrelPeers {
  ControlPorts& control;
  DashboardLogs& logs;
  MainWorkerChannel& mainWorker;
  const ListenAddress& listenAddress;
  BrowserOpener& browser;
  // The secret values that may appear in request URLs and bodies.
  const EventSecrets& secrets;
  // Ends the process after no browser could open the dashboard.
  QvFatalExit& fatal;
};

}  // namespace qv::dashboard
