#pragma once
// Every process other than the supervisor: owns the loop, the process's
// records and its components, and wires them together.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "config/ArgumentProcessor.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/CommandLineSecrets.hpp"
#include "config/CommandReconfiguration.hpp"
#include "control/ControlApi.hpp"
#include "dashboard/ConfigureRoutes.hpp"
#include "dashboard/DashboardEventSender.hpp"
#include "dashboard/DebugRoutes.hpp"
#include "dashboard/KavrelApp.hpp"
#include "dashboard/SessionRoutes.hpp"
#include "debugutil/QvDebugUtility.hpp"
#include "forwarding/QvFolderServer.hpp"
#include "forwarding/QvLocalServer.hpp"
#include "logging/ProcessRecords.hpp"
#include "logging/QvEvents.hpp"
#include "logging/QvPostbackAnalytics.hpp"
#include "logging/QvRequests.hpp"
#include "logging/TunnelEvents.hpp"
#include "netenv/QvProxySetup.hpp"
#include "session/KavrelHelpers.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/SessionKey.hpp"
#include "startup/DashboardLinks.hpp"
#include "startup/QvDaemon.hpp"
#include "startup/QvForks.hpp"
#include "startup/QvProcessUtils.hpp"
#include "startup/QvRunner.hpp"
#include "update/QvUpdater.hpp"

namespace qv {

// Builds every component of a worker and wires them together. It is also
// the one that answers local forwarding's calls upwards (`ForwardingHooks`):
// the dashboard's network log, the log collection, the PAC file;
// re-configuration's (`ReconfigurationHooks`): the proxy set-up, the PAC
// reader, the dashboard's events, the diagnostics; and the control
// interface's calls that no single component below it answers: the session's
// (its connection manager and its helpers), the dashboard's and the process's
// own reports; the update's failure report, which the session sends; the
// session's calls to the components above it (the update, the forks and
// other instances, the runner, the dashboard, the health reports); its
// pool's events, log records and URL-fetch answers; the session helpers'
// calls to the forks and the runner; the app rules' dashboard event; the
// runner's calls to the session, the control interface, the dashboard, the
// folder server and the process's services (`RunnerPeers`); and the forks'
// reports (`ForkReports`).
class Worker : private ForwardingHooks,
               private ReconfigurationHooks,
               private AppDashboardEvents,
               private RunnerSession,
               private RunnerControl,
               private RunnerDashboard,
               private RunnerFolderServer,
               private RunnerProcess,
               private ForkReports,
               private ControlSession,
               private ControlDashboard,
               private ControlProcess,
               private UpdateFailureReport,
               private TunnelTelemetry,
               private UrlFetchAnswers,
               private SessionUpdate,
               private SessionForks,
               private InstanceCount,
               private SessionRunner,
               private SessionDashboard,
               private SessionAnalytics,
               private KavrelForks,
               private KavrelRunner {
 public:
  Worker(std::string argv0, std::vector<std::string> args, Settings settings);
  ~Worker();

  // Runs the worker until the process ends.
  int run();

  Context& context() { return ctx_; }
  QvRunner& runner() { return runner_; }
  QvRequests& requests() { return requests_; }
  ArgumentProcessor& argumentProcessor() { return argumentProcessor_; }
  QvLocalServer& localServer() { return localServer_; }
  QvFolderServer& folderServer() { return folderServer_; }
  QvEvents& events() { return events_; }
  QvConnectionManager& session() { return session_; }
  KavrelHelpers& kavrelHelpers() { return kavrelHelpers_; }
  ControlApi& controlApi() { return controlApi_; }
  KavrelApp& kavrelApp() { return kavrelApp_; }
  dashboard::DashboardEvents& dashboardEvents() { return dashboardEvents_; }
  QvUpdater& updater() { return updater_; }
  QvForks& forks() { return forks_; }
  QvProcessUtils& processUtils() { return processUtils_; }
  QvDebugUtility& debugUtility() { return debugUtility_; }
  QvPostbackAnalytics& analytics() { return analytics_; }
  RepeaterPool& repeaterPool() { return session_.pool(); }

 protected:
  // What local forwarding calls; the log records also the tunnel's and the
  // session's, whose events go out through `pushToTavix`.
  bool networkLogWanted() const override { return true; }
  void sendWSMsgToKavrel(const nlohmann::ordered_json& message) override;
  void postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) override;
  void pushToTavix(nlohmann::ordered_json event) override;
  void findProxyForURL(const std::string& host, std::function<void(PacResult)> answer) override;

 private:
  void wire();
  // What local forwarding reads of the records.
  LocalServerOptions forwardingOptions();
  FolderServerOptions folderServerOptions();
  // What the session and its helpers call.
  SessionPeers sessionPeers();
  void selfUpdate(std::function<void()> continuation) override;
  void startForks(int forksCount) override;
  InstanceCounts countInstances() const override;
  void minimumConnectionEstablished() override;
  void connectionComplete() override;
  void sessionFailed() override;
  bool stopping() const override;
  bool dashboardAvailable() const override;
  void startPostbackAnalytics(double seconds, bool sendInit) override;
  void urlFetchAnswered(const nlohmann::ordered_json& answer) override;
  void killForks() override;
  void disconnectConnections(std::function<void()> done) override;
  void startConnectedPoll() override;
  void wireProcesses();
  void wireControl();
  ControlPeers controlPeers();
  RunnerPeers runnerPeers();
  // What the forks report.
  void toDashboard(const nlohmann::json& record) override;
  void postStartupTime() override;
  // What the control interface and the runner call of the session.
  bool isConnected() const override;
  // What the runner calls besides (the tunnel client replaces the session's
  // requests and goes without a control interface).
  void getForks(std::function<void()> done) override;
  void getPortFromRails(std::function<void()> success) override;
  void closeTunnel() override;
  void sendDisconnectTunnel(std::function<void()> done) override;
  void startControlAPI(std::function<void(std::function<void()>)> continuation) override;
  void openDashboardInBrowser() override;
  int serveFolder(const std::string& folder) override;
  void pacProxyFor(const std::string& host, std::function<void(std::string)> answer) override;
  void setupSpecificHosts(const std::optional<std::vector<std::string>>& hosts) override;
  void startBinaryWithProxyPort(std::function<void()> success, std::function<void()> failure) override;
  void startDashboard() override;
  void pingPollingServer() override;
  void sendResponseToAppInstaller(const std::string& message, const std::string& type) override;
  void initLogFile() override;
  void wireDashboard();
  // What re-configuration calls: the proxy set-up, the PAC reader, the
  // dashboard's events (also the app rules'), the diagnostics.
  void resetRouting() override;
  bool compilePacFile(const std::string& path) override;
  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override;
  void addSystemCA() override;
  void runDiagnostics(std::function<void()> done) override;
  void installProxyRouting(std::function<void(std::optional<std::string> failure)> done) override;
  void wireUpdate();
  void reportUpdateFailure(std::function<void()> acknowledged) override;
  DaemonCalls daemonCalls();
  void wireAnalytics();
  void listenForSignals();
  void onStopSignal(int sig);
  void onUncaughtException(const std::string& what);
  void endAfterException();

  ProcessRecords r_;
  Context& ctx_ = r_.ctx;
  // The access key, before everything that reads or changes it.
  SessionKey accessKey_;
  QvRequests requests_;
  CommandLineSecrets eventSecrets_;
  QvEvents events_;
  QvProxySetup proxySetup_;
  QvDebugUtility debugUtility_;
  // The start-up checks, over the key and the proxy step's notices.
  StartupValidation startupChecks_;
  ArgumentProcessor argumentProcessor_;
  // Before the session, so that it outlives the pool that calls into it.
  QvLocalServer localServer_;
  QvFolderServer folderServer_;
  QvConnectionManager session_;
  QvUpdater updater_;
  // Before the runner, which is built with references to them.
  platform::ChildWatcher children_;
  QvProcessUtils processUtils_;
  // The main worker's forks; in a fork, its channel to the main worker.
  QvForks forks_;
  ParentChannel mainWorker_;
  // "--daemon": the launcher, the daemon child's reports, the stop.
  QvDaemon daemon_;
  QvRunner runner_;
  // The session helpers of the control interface and the dashboard.
  KavrelHelpers kavrelHelpers_;
  // The local control interface and its port relay.
  ControlApi controlApi_;
  // The dashboard: its events, what it calls in the rest of the worker, its
  // server, and the session routes it carries.
  dashboard::DashboardEventSender dashboardEvents_;
  KavrelAppLinks kavrelLinks_;
  ConfigureLinks configureLinks_;
  DebugLinks debugLinks_;
  dashboard::SystemBrowserOpener browserOpener_;
  KavrelApp kavrelApp_;
  dashboard::SessionRoutes sessionRoutes_;
  // The settings form and configure request, over the re-configuration.
  CommandReconfiguration reconfiguration_;
  dashboard::ConfigureRoutes configureRoutes_;
  dashboard::DebugRoutes debugRoutes_;
  TunnelEvents tunnelEvents_;
  QvPostbackAnalytics analytics_;
  boost::asio::signal_set signals_;
  // The longest an uncaught exception's event may hold the worker open.
  boost::asio::steady_timer exceptionExit_;
  // The next look at the freed memory the allocator keeps.
  boost::asio::steady_timer freedMemoryCheck_;
  bool endingOnException_ = false;
  bool endedOnException_ = false;
  std::string argv0_;

  void returnFreedMemoryEveryWhile();
};

int runWorker(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace qv
