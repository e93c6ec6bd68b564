#pragma once
// The local dashboard (`KavrelApp`): the web UI and its API on port 45454,
// the network-log stream on port 45954, and the opening of the dashboard in
// the user's browser. Only the main worker runs one; it starts once, after
// checking that no other program (or instance) holds its ports, and stays
// until "/release-ports" or a browser that cannot be opened ends it for good.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/DashboardAccess.hpp"
#include "dashboard/DashboardPages.hpp"
#include "dashboard/DashboardPeers.hpp"
#include "dashboard/DashboardRoutes.hpp"
#include "dashboard/NetworkLogServer.hpp"
#include "logging/QvLogger.hpp"
#include "net/HttpServer.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "session/ConnectionStatus.hpp"

namespace qv {

struct DashboardOptions {
  uint16_t port = 45454;
  uint16_t wsPort = 45954;
  // A request not answered within this time is answered 408.
  std::chrono::milliseconds requestTimeout{60000};
  // How long the check for another dashboard on the port waits for an answer.
  std::chrono::milliseconds portCheckTimeout{3000};
  // The service's web and staging domains (trusted pages), its web and API
  // hosts (what the pages link to and call), the origin the network-log
  // port names.
  dashboard::PageSettings page;
  std::string fallbackOrigin;
};

struct DashboardRecords {
  const RunIdentity& identity;
  // Why the dashboard was opened.
  AnalyticsTags& analytics;
  // The session token the network log asks for.
  const SessionFacts& facts;
  CommandLineProcessor& cmd;
  // The service host the running session talks to (the pages may call it).
  const RepeaterConfig& repeaterConfig;
};

// It follows the connection status: when the session fails outside app
// mode, the dashboard opens itself to show why.
class KavrelApp final : public ConnectionStatusFollower {
 public:
  static constexpr const char* kavrelURL = "http://localhost:45454/";

  // Not started -> checking ports -> listening -> terminated; or, when it is
  // switched off or its ports are taken, off for the process's life.
  enum class State { NotStarted, CheckingPorts, Listening, Terminated, Off };

  KavrelApp(boost::asio::io_context& io, DashboardOptions options, DashboardRecords records, QvLogger& log,
            dashboard::DashboardEvents& events, dashboard::KavrelPeers peers);
  ~KavrelApp();
  KavrelApp(const KavrelApp&) = delete;
  KavrelApp& operator=(const KavrelApp&) = delete;

  // Groups of routes, asked in the order they were added, before the pages
  // and assets.
  void addRoutes(dashboard::RouteGroup& group);

  bool isKavrelEnabled() const;
  // Starts the dashboard once (when it is enabled and its ports are free).
  void initialise();
  // Closes both servers with their open connections, for good.
  void terminate();
  State state() const { return state_; }

  // Opens the dashboard in the browser, once per dashboard; before it has
  // started, once it has. `qvErrorCode`: the error that needs the user,
  // whose exit code ends the process when no browser can be opened.
  void openKavrelDashboard(std::optional<int> qvErrorCode = std::nullopt);
  void connectionStatusChanged(const ConnectionStatusChange& change) override;

  // A local connection opened or ended: to the browsers, or from a fork to
  // the main worker.
  void sendWSMsgToKavrel(const nlohmann::ordered_json& message);
  // A message a fork relayed.
  void handleMsgFromChild(const nlohmann::json& message);
  // Sends one message to every browser on the network-log port.
  void sendWssMsg(const nlohmann::ordered_json& message);

  const dashboard::DashboardAccess& access() const { return access_; }

 private:
  class Request;

  void disableKavrel();
  void afterPortCheck();
  void listen();
  void onRequest(const std::shared_ptr<net::HttpExchange>& exchange);
  void dispatch(const std::shared_ptr<Request>& request);
  bool serveBuiltIn(const std::shared_ptr<Request>& request);
  void releasePorts(const std::shared_ptr<Request>& request);
  void servePage(const std::shared_ptr<Request>& request, const std::string& page, bool connectPage);
  void fail(const std::shared_ptr<Request>& request, unsigned status, const std::string& text);
  void failWithException(const std::shared_ptr<Request>& request, const std::string& what);
  void answer(const std::shared_ptr<Request>& request, net::ServerResponse response,
              std::function<void()> afterSent = {});
  void openBrowser(size_t attempt, std::string why);
  void browserFailed(const std::string& why);
  std::vector<std::string> secrets() const;

  boost::asio::io_context& io_;
  DashboardOptions options_;
  DashboardRecords r_;
  QvLogger& log_;
  dashboard::DashboardEvents& events_;
  dashboard::KavrelPeers peers_;
  dashboard::DashboardAccess access_;
  dashboard::PageOrigins origins_;
  std::vector<dashboard::RouteGroup*> groups_;
  std::unique_ptr<net::HttpServer> http_;
  std::unique_ptr<dashboard::NetworkLogServer> wss_;
  std::string indexPage_;
  std::string connectPage_;
  State state_ = State::NotStarted;
  bool isDashboardOpen = false;
  std::optional<int> openReason_;
  // Opening was asked for before the dashboard listened: it opens once it does.
  bool intendToOpen_ = false;
  // Off for the rest of the process: its ports were taken, or no browser
  // could be opened. The session and the runner ask `isKavrelEnabled`.
  bool switchedOff_ = false;
};

}  // namespace qv
