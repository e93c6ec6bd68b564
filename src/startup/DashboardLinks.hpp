#pragma once
// The dashboard's calls that components of lower layers (or of its own
// layer) answer, one adapter per dashboard component: each holds the
// components it calls and does no more than hand the call on.

#include "config/AppCompatibility.hpp"
#include "control/ControlApi.hpp"
#include "dashboard/ConfigurePeers.hpp"
#include "dashboard/DashboardPeers.hpp"
#include "dashboard/DebugRoutes.hpp"
#include "debugutil/QvDebugUtility.hpp"
#include "forwarding/QvFolderServer.hpp"
#include "logging/QvEvents.hpp"
#include "logging/QvRequests.hpp"
#include "netenv/QvProxySetup.hpp"
#include "session/KavrelHelpers.hpp"
#include "session/QvConnectionManager.hpp"
#include "startup/QvForks.hpp"
#include "startup/QvRunner.hpp"

namespace qv {

// The dashboard server's and its session routes' calls: the control
// interface's ports, the log collection, a fork's channel, the listen
// address of the app rules, and the worker's stops.
class KavrelAppLinks final : public dashboard::ControlPorts,
                             public dashboard::DashboardLogs,
                             public dashboard::MainWorkerChannel,
                             public dashboard::ListenAddress,
                             public dashboard::DashboardStops {
 public:
  KavrelAppLinks(ControlApi& control, QvEvents& events, ParentChannel& mainWorker, const QvAppCompatibility& appCompat,
                 QvRunner& runner)
      : control_(control), events_(events), mainWorker_(mainWorker), appCompat_(appCompat), runner_(runner) {}

  void releaseControlPorts() override;
  void postLog(nlohmann::ordered_json record, std::string kind) override;
  void sendToMainWorker(const nlohmann::ordered_json& message) override;
  std::string serverHost() const override;
  void disconnectWithoutExit() override;
  void interruptProcess() override;

 private:
  ControlApi& control_;
  QvEvents& events_;
  ParentChannel& mainWorker_;
  const QvAppCompatibility& appCompat_;
  QvRunner& runner_;
};

// The configure request's calls: the session's helpers, the proxy set-up,
// the process's output, the folder server and the event service.
class ConfigureLinks final : public dashboard::ConfigureSession,
                             public dashboard::ProxyRoutes,
                             public dashboard::OutputFile,
                             public dashboard::FolderServing,
                             public dashboard::ServiceEvents {
 public:
  ConfigureLinks(Context& ctx, KavrelHelpers& helpers, QvProxySetup& proxySetup, QvFolderServer& folderServer,
                 QvEvents& events)
      : ctx_(ctx), helpers_(helpers), proxySetup_(proxySetup), folderServer_(folderServer), events_(events) {}

  AccessKey acceptedKey(const std::string& key) const override;
  void reconnect(std::function<void()> success, KavrelHelpers::Failure failure) override;
  void setUpProxy(const ProxyRecord& record, const std::string& checkHost,
                  std::function<void(ProxySetupResult)> done) override;
  void printPacFailure(const std::string& path) override;
  std::error_code logIntoFile(const std::string& path) override;
  void restoreConsoleOutput() override;
  void closeFolderServer(std::function<void()> closed) override;
  int serveFolder(const std::string& folder) override;
  void sendEvent(nlohmann::ordered_json event) override;

 private:
  Context& ctx_;
  KavrelHelpers& helpers_;
  QvProxySetup& proxySetup_;
  QvFolderServer& folderServer_;
  QvEvents& events_;
};

// The debug requests' calls: the diagnostics, the session's repeaters and
// the process's requests (their route as it stands at each fetch: the proxy
// route is installed, and may be reset, after the dashboard starts).
class DebugLinks final : public dashboard::DebugProbes,
                         public dashboard::RepeaterFrames,
                         public dashboard::DebugFetchRoutes {
 public:
  DebugLinks(QvDebugUtility& diagnostics, QvConnectionManager& session, QvRequests& requests)
      : diagnostics_(diagnostics), session_(session), requests_(requests) {}

  void init() override;
  void debugConnectivityToQVWithoutProxy(Deadline deadline, ProbesDone done) override;
  void debugConnectivityToQVWithProxy(const ProxyRecord& proxy, Deadline deadline, ProbesDone done) override;
  void connectToUserURL(const std::string& url, Deadline deadline, ProbesDone done) override;
  void connectToUserURLWithProxy(const std::string& url, const ProxyRecord& proxy, Deadline deadline,
                                 ProbesDone done) override;
  bool writeToConnectedRepeater(uint32_t ref, uint16_t code, std::string_view payload) override;
  void openRouted(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override;
  void openDirect(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override;
  bool proxyInstalled(net::Scheme scheme) const override;
  boost::asio::ssl::context& tlsContext(net::Scheme scheme) override;

 private:
  QvDebugUtility& diagnostics_;
  QvConnectionManager& session_;
  QvRequests& requests_;
};

}  // namespace qv
