#include "startup/Worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "config/StartupChecks.hpp"
#include "logging/LogFile.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "platform/System.hpp"

namespace qv {

Worker::Worker(std::string argv0, std::vector<std::string> args, Settings settings)
    : settings_(std::move(settings)),
      env_(settings_),
      catalogue_(settings_.docsHost, settings_.webHost, static_cast<long>(::getpid())),
      ctx_{io_, settings_, global_, env_, repeaterConfig_, cmd_, log_, process_},
      requests_(ctx_),
      fatal_(ctx_),
      argumentProcessor_(ctx_),
      runner_(ctx_),
      localServer_(ctx_),
      signals_(io_),
      argv0_(std::move(argv0)) {
  process_.args = std::move(args);
  process_.executablePath = platform::executablePath();
  ctx_.fatal = &fatal_;
  ctx_.catalogue = &catalogue_;
  ctx_.requests = &requests_;
  global_.isMainProcess = !platform::getEnv(EnvVars::FORKED_PROCESS_ID).has_value();
  log_.isMainProcess = global_.isMainProcess;
  log_.follow(cmd_);
  wire();
}

Worker::~Worker() = default;

void Worker::wire() {
  auto& h = runner_.hooks;
  h.processArgs = [this](RunnerHooks::Done next) { argumentProcessor_.processArgs(std::move(next)); };
  h.initLogFile = [this] { initLogFile(ctx_); };
  h.loopbackAliasHost = [this] { return settings_.loopbackAliasHost; };
  cmd_.steps.validateAndPostProcess = [this](StartupSteps::Done next) { validateAndPostProcess(ctx_, std::move(next)); };
  cmd_.steps.printProxyDiscoveryNotices = [this] { printDiscoveryNotices(ctx_); };
}

void Worker::attachTunnel(RepeaterPool& pool) { localServer_.attach(pool); }

void Worker::listenForSignals() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    onStopSignal(sig);
    listenForSignals();
  });
}

void Worker::onStopSignal(int sig) {
  if (sig == SIGUSR2) platform::setEnv(EnvVars::NOTIFY_AND_CLOSE, "true");
  // A second stop while stopping changes nothing: Ctrl-C reaches the worker
  // both directly and relayed by the supervisor.
  if (runner_.exiting) return;
  runner_.exiting = true;
  if (runner_.hooks.disconnect) {
    runner_.hooks.disconnect();
  } else {
    process_.exit(0);
  }
}

void Worker::onUncaughtException(const std::string& what) {
  log_.info("Received runtime exception: ", what);
  log_.info("Exiting.");
  nlohmann::ordered_json ev;
  ev["event_name"] = "zazavaRezivu-exception";
  ev["message"] = what;
  if (runner_.hooks.sendEvent) runner_.hooks.sendEvent(ev);
  // An uncaught exception is a failure, whatever state the worker was in.
  process_.exit(1);
}

int Worker::run() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGUSR2);
  listenForSignals();
  boost::asio::post(io_, [this] { runner_.start(); });
  for (;;) {
    try {
      io_.run();
      return 0;
    } catch (const std::exception& e) {
      onUncaughtException(e.what());
      io_.restart();
    }
  }
}

int runWorker(const std::string& argv0, const std::vector<std::string>& args) {
  Worker worker(argv0, args, Settings::load(platform::executableDir(), args));
  return worker.run();
}

}  // namespace qv
