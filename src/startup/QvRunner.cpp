#include "startup/QvRunner.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <random>

#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "platform/System.hpp"
#include "records/RunIdentity.hpp"

namespace qv {

namespace {
constexpr const char* RUNTIME_VERSION = "10.22.1";
}  // namespace

QvRunner::QvRunner(Context& ctx, const AccessKey& key, ConnectionStatus& status)
    : ctx_(ctx), key_(key), status_(status), connectedPoll_(ctx.io), disconnectPoll_(ctx.io) {}

bool QvRunner::takesDaemonPath(const std::vector<std::string>& args, const std::optional<std::string>& daemonEnv) {
  for (const auto& a : args)
    if (a.find("quorvane-fork") != std::string::npos) return false;
  const bool daemonFlag = std::find(args.begin(), args.end(), "-d") != args.end() ||
                          std::find(args.begin(), args.end(), "--daemon") != args.end();
  return daemonFlag || daemonEnv == "true";
}

std::string QvRunner::makeRunIdentifier() {
  static const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof(ALPHABET) - 2);
  std::string id;
  for (int i = 0; i < 20; ++i) id += ALPHABET[pick(rd)];
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return id + ":" + std::to_string(ms);
}

void QvRunner::start() {
  installHandlers();
  if (takesDaemonPath(ctx_.process.args, platform::getEnv(EnvVars::DAEMON)) && hooks.daemonPath) {
    hooks.daemonPath();
    return;
  }
  init();
}

void QvRunner::installHandlers() {
  // SIGINT, SIGTERM and SIGUSR2 are delivered by the Worker, which calls
  // disconnect; uncaught exceptions end in Worker::run.
}

void QvRunner::init() {
  ctx_.identity.browserName = "node";
  // The client kind and version the service knows this client by.
  ctx_.identity.browserVersion = RUNTIME_VERSION;
  ctx_.identity.pathSeparator = "/";
  ctx_.identity.osName = platform::platformName() + "-" + platform::architectureName();
  ctx_.identity.nativeWindow = RunIdentity::TransportKinds{};
  ctx_.env.loadEnv(ctx_.repeaterConfig, ctx_.identity);
  if (!hooks.processArgs) {
    afterArgs();
    return;
  }
  hooks.processArgs([this] { afterArgs(); });
}

void QvRunner::afterArgs() {
  if (!ctx_.identity.killOtherRunning || !hooks.findAndKill) {
    startTheShow();
    return;
  }
  // Instances with the same key and, when this one has a local identifier,
  // the same identifier; without one, those started with an identifier are
  // spared. Without a key nothing is selected.
  ProcessQuery query;
  query.key = key_.key().value_or("");
  if (const auto& id = ctx_.cmd.commandConfigs.tunnelIdentifier; id && !id->empty()) query.words.push_back(*id);
  std::optional<pid_t> spare;
  if (auto parent = platform::getEnv(EnvVars::DAEMON_PARENT)) {
    try {
      spare = static_cast<pid_t>(std::stol(*parent));
    } catch (const std::exception&) {
    }
  }
  hooks.findAndKill(std::move(query), spare, [this] { startTheShow(); });
}

void QvRunner::startTheShow() {
  if (ctx_.switches.localServerFlag == 1 && ctx_.identity.isMainProcess && hooks.startFolderServer) {
    hooks.startFolderServer([this] { connect(); });
  } else {
    connect();
  }
  ctx_.identity.runningBinaryParentId = makeRunIdentifier();
}

void QvRunner::connect() {
  auto continuation = [this](std::function<void()> ready) { onControlReady(std::move(ready)); };
  if (hooks.startControlAPI) {
    hooks.startControlAPI(continuation);
  } else {
    // Without a control interface the process runs as in identifier-only mode.
    continuation([] {});
  }
}

void QvRunner::onControlReady(std::function<void()> ready) {
  if (ctx_.identity.isApp.value_or(false) && hooks.initLogFile) hooks.initLogFile();
  if (ctx_.identity.isMainProcess && hooks.startDashboard) hooks.startDashboard();
  if (!key_.hasKey()) {
    handleNullKey();
    return;
  }
  if (ctx_.identity.isMainProcess && ctx_.identity.userSpecifiedForksCount == 0 && hooks.getForks) {
    hooks.getForks([this, ready] { requestAllocation(ready); });
  } else {
    requestAllocation(ready);
  }
}

void QvRunner::requestAllocation(std::function<void()> ready) {
  if (!hooks.getPortFromRails) return;
  hooks.getPortFromRails([this, ready] {
    startConnectedPoll();
    status_.allocationApplied();
    if (!ctx_.identity.onlyGantrel && ready) ready();
  });
}

bool QvRunner::isKavrelEnabled() const {
  const bool available = hooks.dashboardAvailable && hooks.dashboardAvailable();
  return available && !ctx_.cmd.commandConfigs.disableKavrel.value_or(false) && ctx_.identity.enableKavrelDashboard;
}

void QvRunner::handleNullKey() {
  CatalogueOptions noLink;
  if (isKavrelEnabled() && !ctx_.identity.daemonInstance.value_or(false)) {
    consoleErrorCode(ctx_, 2001, noLink);
    if (hooks.openDashboardInBrowser) hooks.openDashboardInBrowser();
    if (hooks.sendEvent) {
      nlohmann::ordered_json ev;
      ev["event_name"] = "binary_startup_fail";
      ev["message"] = "Authentication key is null";
      ev["genre"] = "error";
      ev["qvErrorCode"] = 2001;
      hooks.sendEvent(ev);
    }
    return;
  }
  consoleErrorCode(ctx_, 2001, noLink);
  ctx_.fatal->helpAndExit({"Authentication key is null", "error", 2001, true});
}

void QvRunner::startConnectedPoll() {
  checkIfConnected([this] { displayConnectedMessage(); });
}

void QvRunner::checkIfConnected(std::function<void()> callback) {
  connectedPoll_.expires_after(std::chrono::milliseconds(100));
  connectedPoll_.async_wait([this, callback](const boost::system::error_code& ec) {
    if (ec) return;
    if (hooks.isConnected && hooks.isConnected()) {
      callback();
      return;
    }
    checkIfConnected(callback);
  });
}

void QvRunner::disconnect(Done callback) {
  // Ctrl-C reaches a worker both directly and relayed by its supervisor:
  // each process closes its tunnel and tells the service once.
  if (exiting) return;
  exiting = true;
  if (hooks.closeTunnel) hooks.closeTunnel();
  if (platform::getEnv(EnvVars::NOTIFY_AND_CLOSE)) {
    if (callback) callback();
    ctx_.process.exit(0);
    return;
  }
  sendDisconnectTunnelToRails([this, callback] { waitForDisconnectAndExit(callback); });
}

void QvRunner::disconnectWithoutExit(Done callback) {
  if (hooks.closeTunnel) hooks.closeTunnel();
  sendDisconnectTunnelToRails([callback] {
    if (callback) callback();
  });
}

void QvRunner::disconnectConnections(Done callback) {
  if (hooks.closeTunnel) hooks.closeTunnel();
  if (callback) callback();
}

void QvRunner::sendDisconnectTunnelToRails(Done done) {
  if (!hooks.sendDisconnectTunnel) {
    boost::asio::post(ctx_.io, std::move(done));
    return;
  }
  hooks.sendDisconnectTunnel(std::move(done));
}

void QvRunner::waitForDisconnectAndExit(Done callback) {
  disconnectPoll_.expires_after(std::chrono::milliseconds(100));
  disconnectPoll_.async_wait([this, callback](const boost::system::error_code& ec) {
    if (ec) return;
    if (hooks.isConnected && hooks.isConnected()) {
      waitForDisconnectAndExit(callback);
      return;
    }
    if (callback) callback();
    ctx_.process.exit(0);
  });
}

void QvRunner::minimumConnectionEstablished() {
  if (!ctx_.identity.isMainProcess) {
    if (hooks.sendToMainWorker) hooks.sendToMainWorker({{"msg", "minimumConnectionCompleted"}});
  } else if (hooks.countOwnConnection && hooks.countOwnConnection("minimum")) {
    // counted by the fork bookkeeping
  } else if (ctx_.cmd.daemon.onConnect) {
    ctx_.cmd.daemon.onConnect();
  }
}

void QvRunner::connectionComplete() {
  if (!ctx_.identity.isMainProcess) {
    if (hooks.sendToMainWorker) hooks.sendToMainWorker({{"msg", "Connected"}});
  } else if (hooks.countOwnConnection && hooks.countOwnConnection("complete")) {
    // counted by the fork bookkeeping
  } else {
    if (ctx_.cmd.daemon.onConnect) ctx_.cmd.daemon.onConnect();
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx_.io, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      if (!ec) ctx_.log.info("Press Ctrl-C to exit\n\n");
    });
  }
  ctx_.progress.startupCompleted = true;
}

void QvRunner::failureHook() {
  const auto& s = ctx_.settings;
  std::string message = "The connection to Quorvane failed 10 attempts. Please try again.\n\n";
  message +=
      "Please allow outbound traffic to *." + s.serviceDomain + " in your corporate firewall to setup local testing.\n";
  message += "For any other issue, please contact " + s.supportAddress + ".";
  ctx_.fatal->helpAndExit({message, "error", 4003, false});
}

void QvRunner::displayConnectedMessage() {
  if (!ctx_.identity.isMainProcess) return;
  if (ctx_.switches.localServerFlag == 1) {
    ctx_.log.info("You can now access your local HTML, CSS and JS file(s) in our remote browsers:");
    ctx_.log.info("http://" + ctx_.repeaterConfig.localFolderServer.value_or("") + "\n");
  }
  CatalogueOptions line6;
  line6.printableIndex = 6;
  consoleErrorCode(ctx_, 1001, line6);
  ctx_.log.info("");

  const auto& cc = ctx_.cmd.commandConfigs;
  if (!cc.proxy || ctx_.identity.onlyGantrel) return;
  const std::string alias = hooks.loopbackAliasHost ? hooks.loopbackAliasHost() : std::string("localhost");
  auto notice = [this, alias] {
    ctx_.log.info("***");
    ctx_.log.info("Please ensure your browser is configured to bypass proxy for \"" + alias + "\".");
    ctx_.log.info("***\n");
  };
  if (cc.proxy->type == ProxyRecord::Type::PacFile && hooks.pacProxyFor) {
    hooks.pacProxyFor(alias, [notice](const std::string& answer) {
      if (answer != "DIRECT") notice();
    });
  } else {
    notice();
  }
}

}  // namespace qv
