/*
 * Drives a worker from its arguments to an open tunnel, and back down again. The start is a chain
 * of continuations: arguments, optional ending of other instances, control interface, forks,
 * allocation, then a poll that prints the connected message. Each step runs only when the one
 * before calls back, and the callbacks capture this, so the runner must outlive them. The stops
 * close the tunnel first; a full disconnect then tells the service, polls until no repeater is
 * connected and exits.
 */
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

QvRunner::QvRunner(Context& ctx, const AccessKey& key, ConnectionStatus& status, RunnerPeers peers)
    : ctx_(ctx), key_(key), status_(status), peers_(peers), connectedPoll_(ctx.io), disconnectPoll_(ctx.io) {}

// A fork marker anywhere inside an argument wins over both flag and environment. The flags must be
// whole arguments, and the variable exactly "true", so "1" does not count.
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
  // The bounds are inclusive and sizeof counts the terminating null: 62 characters give 63, less 2
  // is 61, the last valid index.
  std::uniform_int_distribution<size_t> pick(0, sizeof(ALPHABET) - 2);
  std::string id;
  for (int i = 0; i < 20; ++i) id += ALPHABET[pick(rd)];
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return id + ":" + std::to_string(ms);
}

void QvRunner::start() {
  installHandlers();
  if (takesDaemonPath(ctx_.process.args, platform::getEnv(EnvVars::DAEMON))) {
    peers_.daemon.run();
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
  // loadEnv is handed the identity, so the fields above are filled in first.
  ctx_.env.loadEnv(ctx_.repeaterConfig, ctx_.identity);
  peers_.arguments.processArgs([this] {
    // From here on the user's other instances can recognise this one by its key.
    publishKeyFingerprint(key_.key());
    afterArgs();
  });
}

void QvRunner::afterArgs() {
  if (!ctx_.identity.killOtherRunning) {
    startTheShow();
    return;
  }
  // Instances with the same key and, when this one has a local identifier,
  // the same identifier; without one, those started with an identifier are
  // spared. Without a key nothing is selected.
  ProcessQuery query;
  // The empty string matters: an absent key would mean no key filter, and the query could then
  // select every other instance of the user.
  query.key = key_.key().value_or("");
  if (const auto& id = ctx_.cmd.commandConfigs.tunnelIdentifier; id && !id->empty()) query.words.push_back(*id);
  std::vector<pid_t> spare;
  if (auto parent = platform::getEnv(EnvVars::DAEMON_PARENT)) {
    try {
      // stol throws on text without a number or out of range; the parent is then simply not spared
      // and the start goes on.
      spare.push_back(static_cast<pid_t>(std::stol(*parent)));
    } catch (const std::exception&) {
    }
  }
  // A failed search does not stop the start.
  peers_.instances.findAndKill(std::move(query), std::move(spare),
                               [this](boost::system::error_code, const KillOutcome&) { startTheShow(); });
}

void QvRunner::startTheShow() {
  if (ctx_.switches.localServerFlag == 1 && ctx_.identity.isMainProcess)
    ctx_.switches.localServerPort = peers_.folderServer.serveFolder(ctx_.switches.localFolderPath.value_or(""));
  connect();
  ctx_.identity.runningBinaryParentId = makeRunIdentifier();
}

void QvRunner::connect() {
  peers_.control.startControlAPI([this](std::function<void()> ready) { onControlReady(std::move(ready)); });
}

void QvRunner::onControlReady(std::function<void()> ready) {
  if (ctx_.identity.isApp.value_or(false)) peers_.process.initLogFile();
  // The dashboard starts before the key is checked because handleNullKey asks whether it is
  // available. Without a key the chain ends here and ready is not called.
  if (ctx_.identity.isMainProcess) peers_.dashboard.startDashboard();
  if (!key_.hasKey()) {
    handleNullKey();
    return;
  }
  if (ctx_.identity.isMainProcess && ctx_.identity.userSpecifiedForksCount == 0) {
    peers_.session.getForks([this, ready] { requestAllocation(ready); });
  } else {
    requestAllocation(ready);
  }
}

// The poll's first look comes 100 ms later from the io_context, so allocationApplied has run by
// then. ready is left out in onlyGantrel mode and may be empty.
void QvRunner::requestAllocation(std::function<void()> ready) {
  peers_.session.getPortFromRails([this, ready] {
    startConnectedPoll();
    status_.allocationApplied();
    if (!ctx_.identity.onlyGantrel && ready) ready();
  });
}

bool QvRunner::isKavrelEnabled() const {
  return peers_.dashboard.dashboardAvailable() && !ctx_.cmd.commandConfigs.disableKavrel.value_or(false) &&
         ctx_.identity.enableKavrelDashboard;
}

void QvRunner::handleNullKey() {
  CatalogueOptions noLink;
  // With a usable dashboard the process stays up so that a key can still arrive; a daemon instance
  // or a disabled dashboard leads to the exit below.
  if (isKavrelEnabled() && !ctx_.identity.daemonInstance.value_or(false)) {
    consoleErrorCode(ctx_, 2001, noLink);
    peers_.dashboard.openDashboardInBrowser();
    nlohmann::ordered_json ev;
    ev["event_name"] = "binary_startup_fail";
    ev["message"] = "Authentication key is null";
    ev["genre"] = "error";
    ev["qvErrorCode"] = 2001;
    peers_.process.pushToTavix(std::move(ev));
    return;
  }
  consoleErrorCode(ctx_, 2001, noLink);
  ctx_.fatal->helpAndExit({"Authentication key is null", "error", 2001, true});
}

void QvRunner::startConnectedPoll() {
  checkIfConnected([this] { displayConnectedMessage(); });
}

void QvRunner::checkIfConnected(std::function<void()> callback) {
  // Setting the expiry cancels a wait still pending on this timer, whose handler then stops on its
  // error. A second startConnectedPoll thus replaces the first instead of printing the message
  // twice. There is no limit on the number of tries.
  connectedPoll_.expires_after(std::chrono::milliseconds(100));
  connectedPoll_.async_wait([this, callback](const boost::system::error_code& ec) {
    if (ec) return;
    if (peers_.session.isConnected()) {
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
  // Set before anything else so that a repeated call returns at once. Such a call's callback is
  // not run.
  exiting = true;
  peers_.session.closeTunnel();
  if (platform::getEnv(EnvVars::NOTIFY_AND_CLOSE)) {
    if (callback) callback();
    ctx_.process.exit(0);
    return;
  }
  sendDisconnectTunnelToRails([this, callback] { waitForDisconnectAndExit(callback); });
}

// exiting is left alone, so a later disconnect still does its full work.
void QvRunner::disconnectWithoutExit(Done callback) {
  peers_.session.closeTunnel();
  sendDisconnectTunnelToRails([callback] {
    if (callback) callback();
  });
}

void QvRunner::disconnectConnections(Done callback) {
  peers_.session.closeTunnel();
  if (callback) callback();
}

void QvRunner::sendDisconnectTunnelToRails(Done done) { peers_.session.sendDisconnectTunnel(std::move(done)); }

// Has no time limit: it looks again every 100 ms while a repeater is connected. The callback runs
// before exit, its last chance to do so.
void QvRunner::waitForDisconnectAndExit(Done callback) {
  disconnectPoll_.expires_after(std::chrono::milliseconds(100));
  disconnectPoll_.async_wait([this, callback](const boost::system::error_code& ec) {
    if (ec) return;
    if (peers_.session.isConnected()) {
      waitForDisconnectAndExit(callback);
      return;
    }
    if (callback) callback();
    ctx_.process.exit(0);
  });
}

void QvRunner::minimumConnectionEstablished() {
  if (!ctx_.identity.isMainProcess) {
    // countOwnConnection changes the count as well as answering, so only the main process may
    // reach it; a fork reports over its channel instead.
    peers_.mainWorker.send({{"msg", "minimumConnectionCompleted"}});
  } else if (peers_.forks.countOwnConnection("minimum")) {
    // counted by the fork bookkeeping
  } else if (ctx_.cmd.daemon.onConnect) {
    ctx_.cmd.daemon.onConnect();
  }
}

void QvRunner::connectionComplete() {
  if (!ctx_.identity.isMainProcess) {
    peers_.mainWorker.send({{"msg", "Connected"}});
  } else if (peers_.forks.countOwnConnection("complete")) {
    // counted by the fork bookkeeping
  } else {
    if (ctx_.cmd.daemon.onConnect) ctx_.cmd.daemon.onConnect();
    // The handler holds the timer's shared_ptr, which keeps it alive after this function returns;
    // destroying it would cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx_.io, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      if (!ec) ctx_.log.info("Press Ctrl-C to exit\n\n");
    });
  }
  ctx_.progress.startupCompleted = true;
}

void QvRunner::failureHook() {
  const auto& s = ctx_.settings;
  // The number of attempts is fixed text here, not read from the session.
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
  const std::string alias = ctx_.settings.loopbackAliasHost;
  auto notice = [this, alias] {
    ctx_.log.info("***");
    ctx_.log.info("Please ensure your browser is configured to bypass proxy for \"" + alias + "\".");
    ctx_.log.info("***\n");
  };
  if (cc.proxy->type == ProxyRecord::Type::PacFile) {
    // With a PAC file the notice depends on its answer for the alias: "DIRECT" prints nothing,
    // anything else warns. The answer may come later, so notice is captured by copy.
    peers_.process.pacProxyFor(alias, [notice](const std::string& answer) {
      if (answer != "DIRECT") notice();
    });
  } else {
    notice();
  }
}

}  // namespace qv
