#pragma once
// What the runner's start sequence and stops call, one small interface per
// component. The Worker builds the runner with all of them, so a missing one
// does not compile; components of this layer implement theirs, the Worker
// answers for those below it. `Done` is each call's continuation.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "config/ArgumentProcessor.hpp"
#include "startup/QvProcessUtils.hpp"

namespace qv {

// The session with the service.
class RunnerSession {
 public:
  using Done = std::function<void()>;
  // "/proxy/get_forks"; `done` once its answer has been handled.
  virtual void getForks(Done done) = 0;
  // "/proxy/port": `success` once the allocation has been applied; a failure
  // is the session's to report.
  virtual void getPortFromRails(Done success) = 0;
  // Whether any repeater connection of the session is open.
  virtual bool isConnected() const = 0;
  // Closes the tunnel: every local connection, every repeater connection.
  virtual void closeTunnel() = 0;
  // "/user/disconnect_tunnel"; `done` once it has ended, however it ended.
  virtual void sendDisconnectTunnel(Done done) = 0;

 protected:
  ~RunnerSession() = default;
};

// The local control interface.
class RunnerControl {
 public:
  using ReadyCallback = std::function<void()>;
  // Starts the control interface and calls `continuation` with the ready
  // callback: at once in identifier-only mode, once its HTTPS port listens
  // otherwise, never in app mode.
  virtual void startControlAPI(std::function<void(ReadyCallback)> continuation) = 0;

 protected:
  ~RunnerControl() = default;
};

// The dashboard.
class RunnerDashboard {
 public:
  // Starts the dashboard's server (the main worker only calls it).
  virtual void startDashboard() = 0;
  // Whether the dashboard could be started and may be offered.
  virtual bool dashboardAvailable() const = 0;
  // Started without a key: opens the dashboard, which asks for one.
  virtual void openDashboardInBrowser() = 0;

 protected:
  ~RunnerDashboard() = default;
};

// The folder server of "--folder".
class RunnerFolderServer {
 public:
  // Serves `folder`; the port it listens on.
  virtual int serveFolder(const std::string& folder) = 0;

 protected:
  ~RunnerFolderServer() = default;
};

// The process's own services.
class RunnerProcess {
 public:
  // Opens the app-mode day log.
  virtual void initLogFile() = 0;
  // Posts an event to the event service.
  virtual void pushToTavix(nlohmann::ordered_json event) = 0;
  // Which proxy the PAC file names for `host` ("DIRECT" or a proxy).
  virtual void pacProxyFor(const std::string& host, std::function<void(std::string)> answer) = 0;

 protected:
  ~RunnerProcess() = default;
};

// "--daemon start|stop": the launcher or the daemon child (QvDaemon).
class DaemonPath {
 public:
  virtual void run() = 0;

 protected:
  ~DaemonPath() = default;
};

// A fork's channel to its main worker (ParentChannel).
class MainWorkerLink {
 public:
  // Sends one record; nothing when the process has no channel.
  virtual void send(const nlohmann::json& message) = 0;

 protected:
  ~MainWorkerLink() = default;
};

// The main worker's count of its own connection among its forks' (QvForks).
class OwnConnectionCount {
 public:
  // Counts the main worker's own link ("minimum" or "complete") while forks
  // run; false when there are none to count with.
  virtual bool countOwnConnection(const std::string& which) = 0;

 protected:
  ~OwnConnectionCount() = default;
};

// Everything the runner calls, as the Worker builds it.
struct RunnerPeers {
  StartupArguments& arguments;
  DaemonPath& daemon;
  InstanceStopper& instances;
  RunnerFolderServer& folderServer;
  RunnerControl& control;
  RunnerDashboard& dashboard;
  RunnerSession& session;
  RunnerProcess& process;
  MainWorkerLink& mainWorker;
  OwnConnectionCount& forks;
};

}  // namespace qv
