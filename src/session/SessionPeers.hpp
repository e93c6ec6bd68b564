#pragma once
// What the session calls in the rest of the worker: one small interface per
// component that answers it. The session is built with all of them
// (`SessionPeers`), so a missing one does not compile.
//
//   SessionUpdate       the self-update, before an allocation that announces
//                       a new version is applied
//   SessionForks        the forks this process starts
//   InstanceCount       the program's other running processes
//   SessionRunner       the runner: the first and last repeater connection
//                       opened, the session's failure, the stop
//   SessionDashboard    whether there is a dashboard to show a failure
//   SessionAnalytics    the periodic health reports
//   LocalSocketClose    local forwarding's close-all
//   DiagnosticsResults  the records of the run's connectivity diagnostics
//   TunnelTelemetry, UrlFetchAnswers (tunnel/)  events and log records, and
//                       the dashboard's URL fetches; the session uses the
//                       first itself and hands both to its pool

#include <functional>
#include <nlohmann/json.hpp>

#include "tunnel/TunnelPeers.hpp"

namespace qv {

class SessionUpdate {
 public:
  // The whole update; `continuation` runs unless the update restarted the
  // process.
  virtual void selfUpdate(std::function<void()> continuation) = 0;

 protected:
  ~SessionUpdate() = default;
};

class SessionForks {
 public:
  // Starts the forks 0 to forksCount - 2 (the main worker only).
  virtual void startForks(int forksCount) = 0;

 protected:
  ~SessionForks() = default;
};

// The program's other running processes: those that are not forks, and all.
struct InstanceCounts {
  int nonForks = 0;
  int all = 0;
};

class InstanceCount {
 public:
  virtual InstanceCounts countInstances() const = 0;

 protected:
  ~InstanceCount() = default;
};

class SessionRunner {
 public:
  // The first repeater connection of an allocation opened.
  virtual void minimumConnectionEstablished() = 0;
  // The last repeater connection of an allocation opened.
  virtual void connectionComplete() = 0;
  // No repeater can be reached: the end of the session.
  virtual void sessionFailed() = 0;
  // Whether the worker is stopping.
  virtual bool stopping() const = 0;

 protected:
  ~SessionRunner() = default;
};

class SessionDashboard {
 public:
  // Whether the dashboard is there and enabled.
  virtual bool dashboardAvailable() const = 0;

 protected:
  ~SessionDashboard() = default;
};

class SessionAnalytics {
 public:
  // Starts the periodic analytics, or replaces the running reporter, with an
  // interval in seconds and whether the initial report is sent.
  virtual void startPostbackAnalytics(double intervalSeconds, bool sendInit) = 0;

 protected:
  ~SessionAnalytics() = default;
};

class LocalSocketClose {
 public:
  // Closes every local connection with the program's exit as the reason.
  virtual void closeSockets() = 0;

 protected:
  ~LocalSocketClose() = default;
};

class DiagnosticsResults {
 public:
  // The records of this run's connectivity diagnostics (null when none).
  virtual const nlohmann::ordered_json& result() const = 0;

 protected:
  ~DiagnosticsResults() = default;
};

struct SessionPeers {
  SessionUpdate& update;
  SessionForks& forks;
  const InstanceCount& instances;
  SessionRunner& runner;
  const SessionDashboard& dashboard;
  SessionAnalytics& analytics;
  LocalSocketClose& localSockets;
  const DiagnosticsResults& diagnostics;
  TunnelTelemetry& telemetry;
  UrlFetchAnswers& urlFetches;
};

}  // namespace qv
