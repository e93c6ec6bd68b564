#include "startup/Worker.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/HelpText.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "logging/LogFile.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "platform/System.hpp"

namespace qv {

Worker::Worker(std::string argv0, std::vector<std::string> args, Settings settings)
    : r_(std::move(settings)),
      requests_(r_.io, r_.global, r_.cmd.commandConfigs, r_.log),
      eventSecrets_(r_.cmd.commandConfigs),
      events_(r_.io, {r_.global, r_.env, r_.cmd, r_.process, r_.repeaterConfig, r_.settings}, r_.log, requests_,
              eventSecrets_),
      proxySetup_(ctx_, requests_),
      argumentProcessor_(ctx_),
      localServer_(ctx_),
      session_(r_.io, {r_.settings, r_.global, r_.repeaterConfig, r_.cmd, r_.process}, r_.log, requests_, r_.fatal,
               r_.catalogue),
      runner_(ctx_),
      children_(r_.io),
      processUtils_(r_.io, r_.log),
      forks_(r_.io, r_.global, r_.cmd, r_.process, r_.log, children_),
      mainWorker_(r_.io),
      tunnelEvents_(requests_, r_.settings, r_.log),
      analytics_(r_.io, {r_.global, r_.env}, tunnelEvents_),
      signals_(r_.io),
      exceptionExit_(r_.io),
      argv0_(std::move(argv0)) {
  r_.identify(std::move(args), platform::executablePath());
  installUsageText(ctx_, r_.fatal);
  ctx_.requests = &requests_;
  ctx_.events = &events_;
  ctx_.proxySetup = &proxySetup_;
  r_.log.follow(r_.cmd);
  wire();
}

Worker::~Worker() = default;

void Worker::wire() {
  auto& h = runner_.hooks;
  h.processArgs = [this](RunnerHooks::Done next) {
    argumentProcessor_.processArgs([this, next = std::move(next)] {
      // From here on the user's other instances can recognise this one by its key.
      publishKeyFingerprint(r_.cmd.commandConfigs.key);
      next();
    });
  };
  wireProxyStep(r_.cmd.steps, proxySetup_);
  h.pacProxyFor = [this](const std::string& host, std::function<void(std::string)> answer) {
    proxySetup_.pacRouteFor(host, std::move(answer));
  };
  h.initLogFile = [this] { initLogFile(ctx_); };
  h.loopbackAliasHost = [this] { return r_.settings.loopbackAliasHost; };
  r_.cmd.steps.validateAndPostProcess = [this](StartupSteps::Done next) {
    commandline::validateParams(ctx_, std::move(next));
  };
  r_.cmd.steps.printProxyDiscoveryNotices = [this] { printDiscoveryNotices(ctx_); };
  h.sendEvent = [this](nlohmann::ordered_json event) { events_.pushToTavix(std::move(event)); };
  requests_.reportEvent = [this](nlohmann::ordered_json event) { events_.pushToTavix(std::move(event)); };
  r_.fatal.reportFailure = [this](const nlohmann::ordered_json& payload, std::function<void()> done) {
    events_.pushToTavix(payload, std::move(done));
  };
  wireSession();
  wireProcesses();
  wireAnalytics();
}

void Worker::wireSession() {
  auto& h = runner_.hooks;
  h.getForks = [this](RunnerHooks::Done done) {
    session_.getForksToRunFromRails(std::move(done), session_.portsErrorCallback());
  };
  h.getPortFromRails = [this](RunnerHooks::Done success) {
    session_.getPortFromRails(std::move(success), session_.portsErrorCallback(), session_.hooks.update);
  };
  h.isConnected = [this] { return session_.isConnected(); };

  auto& s = session_.hooks;
  s.minimumConnectionEstablished = [this] { runner_.minimumConnectionEstablished(); };
  s.connectionComplete = [this] { runner_.connectionComplete(); };
  s.failureHook = [this] { runner_.failureHook(); };
  s.stopping = [this] { return runner_.exiting; };
  // A close signal that leaves no repeater open ends the process once the
  // session's failure routine is in place.
  session_.pool().hooks.session.failureHook = s.failureHook;
  // Tunnelled connections go to local forwarding; the tunnel's disconnect
  // closes them before the repeater connections.
  localServer_.attach(session_.pool());
  s.closeLocalSockets = [this] { localServer_.closeSockets(); };
}

void Worker::wireProcesses() {
  auto& h = runner_.hooks;
  h.findAndKill = [this](ProcessQuery query, std::optional<pid_t> spare, RunnerHooks::Done done) {
    std::vector<pid_t> spared;
    if (spare) spared.push_back(*spare);
    // A failed search does not stop the start.
    processUtils_.findAndKill(std::move(query), std::move(spared),
                              [done = std::move(done)](boost::system::error_code, bool) { done(); });
  };
  h.closeTunnel = [this] { session_.disconnectTunnel(); };
  h.sendDisconnectTunnel = [this](RunnerHooks::Done done) { session_.sendDisconnectTunnel(std::move(done)); };
  h.sendToMainWorker = [this](const nlohmann::json& message) { mainWorker_.send(message); };
  h.countOwnConnection = [this](const std::string& which) { return forks_.countOwnConnection(which); };
  session_.hooks.startForks = [this](int forksCount) { forks_.startForks(forksCount); };
  session_.hooks.countInstances = [this] { return processUtils_.countInstances(); };
  // However the main worker ends, its forks are told.
  r_.process.beforeExit.push_back([this] { forks_.signalOnExit(); });
}

// The health reports read the counters of forwarding, the session's pool
// and the forks; the session starts them with each allocation that asks.
void Worker::wireAnalytics() {
  auto& src = analytics_.sources;
  src.activeForksCount = [this] { return forks_.connectedForksCount(); };
  src.localSockets = [this] {
    return LocalSocketCounts{localServer_.localResolvedSocketCount, localServer_.localFailedSocketCount,
                             localServer_.localServerSocketsCount(), localServer_.totalUpstreamData,
                             localServer_.totalDownstreamData};
  };
  src.resolutionTimes = [this] { return std::span<int64_t>(localServer_.localSocketResolutionTimes); };
  src.repeaterCount = [this] { return session_.pool().repeaterConnections.size(); };
  src.repeatersHealth = [this] { return session_.pool().repeatersHealth; };
  session_.hooks.startPostbackAnalytics = [this](double seconds, bool sendInit) {
    analytics_.startPostbackAnalytics(seconds, sendInit);
  };
  forks_.hooks.postStartupTime = [this] { analytics_.postStartupTime(std::chrono::system_clock::now()); };
}

void Worker::listenForSignals() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    onStopSignal(sig);
    listenForSignals();
  });
}

void Worker::onStopSignal(int sig) {
  // SIGUSR2 closes without telling the service.
  if (sig == SIGUSR2) platform::setEnv(EnvVars::NOTIFY_AND_CLOSE, "true");
  if (sig == SIGINT || sig == SIGTERM) forks_.signalAll(sig);
  runner_.disconnect();
}

void Worker::onUncaughtException(const std::string& what) {
  r_.log.info("Received runtime exception: ", what);
  r_.log.info("Exiting.");
  // A further exception while the first one's event is on its way ends the
  // worker the same way; one report is enough.
  if (endingOnException_) return;
  endingOnException_ = true;
  forks_.signalAll(SIGTERM);
  nlohmann::ordered_json message;
  message["error"] = nlohmann::ordered_json::object();
  message["type"] = "Node CommandLine";
  message["stack"] = what;
  nlohmann::ordered_json ev;
  ev["event_name"] = "zazavaRezivu-exception";
  ev["message"] = std::move(message);
  // The worker ends once the event has answered or failed, and never later
  // than a fatal exit would wait for its report.
  exceptionExit_.expires_after(r_.fatal.reportTimeout);
  exceptionExit_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) endAfterException();
  });
  events_.pushToTavix(std::move(ev), [this] { boost::asio::post(r_.io, [this] { endAfterException(); }); });
}

void Worker::endAfterException() {
  if (endedOnException_) return;
  endedOnException_ = true;
  exceptionExit_.cancel();
  // An uncaught exception is a failure, whatever state the worker was in.
  r_.process.exit(1);
}

int Worker::run() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGUSR2);
  listenForSignals();
  boost::asio::post(r_.io, [this] { runner_.start(); });
  for (;;) {
    try {
      r_.io.run();
      return 0;
    } catch (const std::exception& e) {
      onUncaughtException(e.what());
      r_.io.restart();
    }
  }
}

int runWorker(const std::string& argv0, const std::vector<std::string>& args) {
  Worker worker(argv0, args, Settings::load(platform::executableDir(), args));
  return worker.run();
}

}  // namespace qv
