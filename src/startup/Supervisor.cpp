#include "startup/Supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>

#include "config/HelpText.hpp"
#include "config/Masking.hpp"
#include "config/QvConfigFileFlags.hpp"
#include "net/JsonText.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "platform/ProcessTitle.hpp"
#include "platform/System.hpp"
#include "startup/QvProcessUtils.hpp"
#include "startup/SupervisorPlan.hpp"

namespace qv {

namespace {

// After the worker has ended, its output is drained to the end; a pipe that
// some other process still holds open does not keep the supervisor alive
// longer than this without new output.
constexpr auto DRAIN_IDLE_LIMIT = std::chrono::milliseconds(1000);

}  // namespace

Supervisor::Supervisor(std::string argv0, std::vector<std::string> args, std::string workerExecutable,
                       Settings settings, SupervisorSteps& steps)
    : r_(std::move(settings)),
      steps_(steps),
      argv0_(std::move(argv0)),
      workerExecutable_(std::move(workerExecutable)),
      children_(r_.io),
      signals_(r_.io) {
  r_.identify(std::move(args), platform::executablePath());
  installUsageText(ctx_, r_.fatal);
}

int Supervisor::run() {
  bool stop = false;
  if (!r_.process.exitFn) {
    r_.process.exitFn = [](int code) {
      std::fflush(nullptr);
      ::_exit(code);
    };
  }
  auto userExit = r_.process.exitFn;
  r_.process.exitFn = [this, userExit, &stop](int code) {
    if (current_ && current_->pid > 0 && !current_->exited) ::kill(current_->pid, SIGTERM);
    ended_ = true;
    endCode_ = code;
    stop = true;
    r_.io.stop();
    userExit(code);
  };

  boost::asio::post(r_.io, [this] { prepare(); });
  while (!stop) {
    try {
      r_.io.run();
      break;
    } catch (const std::exception&) {
      // An unexpected failure in the supervisor ends the worker, which in turn
      // ends the supervisor with its code.
      signalWorker(SIGTERM);
      r_.io.restart();
    }
  }
  return endCode_;
}

void Supervisor::prepare() {
  // 1. Certificates are always verified from here on.
  auto tls = platform::getEnv(EnvVars::NODE_TLS_REJECT_UNAUTHORIZED);
  if (auto forced = forcedTlsRejectValue(tls); forced && forced != tls)
    platform::setEnv(EnvVars::NODE_TLS_REJECT_UNAUTHORIZED, *forced);

  workerArgs_ = r_.process.args;

  // 2. The YAML flags file.
  const bool isFork = platform::getEnv(EnvVars::FORKED_PROCESS_ID).has_value();
  if (shouldMergeConfigFile(r_.process.args, isFork)) {
    r_.env.loadEnv(r_.repeaterConfig, r_.identity);
    auto flags = steps_.configFileFlags(ctx_, r_.process.args);
    if (!flags) return;  // the fatal exit is under way; no worker starts
    workerArgs_.insert(workerArgs_.end(), flags->begin(), flags->end());
  }

  // 3, 4. Proxy discovery.
  nlohmann::json record = nlohmann::json::object();
  if (std::find(workerArgs_.begin(), workerArgs_.end(), "--disable-proxy-discovery") == workerArgs_.end()) {
    try {
      record = steps_.discoverProxy(workerArgs_);
      if (record.is_null()) record = nlohmann::json::object();
    } catch (const std::exception&) {
      record = {{"error", nlohmann::json::object()}, {"platform", platform::platformName()}};
    }
  }
  platform::setEnv(EnvVars::DETECTED_PROXY_SETTINGS, net::jsonText(record));

  // 5. The container rule.
  platform::QvSandboxDetector detector(r_.settings.dockerEnvPath, r_.settings.cgroupPath);
  auto sandbox = decideSandbox(r_.process.args, detector.isSandboxed(), r_.env.infos);
  if (sandbox.notice) platform::setEnv(EnvVars::DETECTED_SANDBOX_LOG, *sandbox.notice);
  if (sandbox.addPublicInterfaceFlag) workerArgs_.push_back("--public-interface-services");

  // 6. The process title, secrets masked.
  platform::setProcessTitle("QuorvaneLocal " + redactInfoFromPS(r_.process.args));

  // 7. The previous executable, kept by a self-update, is no longer needed.
  boost::asio::post(r_.io, [path = r_.process.executablePath + ".old"] { std::remove(path.c_str()); });

  // 9 before 8: the handlers are in place before the first worker exists.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGQUIT);
  listenForSignals();
  startWorker();
}

void Supervisor::startWorker() {
  platform::setEnv(EnvVars::PARENT_PID, std::to_string(::getpid()));
  auto ca = chooseExtraCa(workerArgs_, r_.settings.systemCaFile);
  if (ca.kind != ExtraCaChoice::Kind::Unchanged) platform::setEnv(EnvVars::NODE_EXTRA_CA_CERTS, ca.path);

  platform::SpawnOptions options;
  options.path = workerExecutable_;
  options.argv.push_back(argv0_);
  options.argv.insert(options.argv.end(), workerArgs_.begin(), workerArgs_.end());
  options.env = platform::environmentEntries();
  // Room for the worker to publish the fingerprint of its key in place.
  platform::putEntry(options.env, KEY_FINGERPRINT_ENV, unpublishedFingerprint());
  platform::SpawnedProcess spawned;
  if (auto ec = platform::spawnProcess(options, spawned)) {
    std::string line = "QuorvaneLocal: could not start the worker process: " + ec.message() + "\n";
    platform::writeAll(2, line);
    r_.process.exit(1);
    return;
  }

  auto run = std::make_shared<WorkerRun>();
  run->pid = spawned.pid;
  run->stdinFd = spawned.stdinFd;
  run->out = std::make_unique<boost::asio::posix::stream_descriptor>(r_.io, spawned.stdoutFd);
  run->err = std::make_unique<boost::asio::posix::stream_descriptor>(r_.io, spawned.stderrFd);
  run->openStreams = 2;
  current_ = run;
  relay(run, *run->out, 1);
  relay(run, *run->err, 2);
  children_.watch(run->pid, [this, run](platform::ExitStatus st) { onWorkerExit(run, st); });
}

void Supervisor::relay(const std::shared_ptr<WorkerRun>& run, boost::asio::posix::stream_descriptor& from, int toFd) {
  auto buffer = std::make_shared<std::vector<char>>(64 * 1024);
  from.async_read_some(boost::asio::buffer(*buffer),
                       [this, run, &from, toFd, buffer](const boost::system::error_code& ec, size_t n) {
                         if (n > 0) platform::writeAll(toFd, std::string_view(buffer->data(), n));
                         if (ec) {
                           streamClosed(run);
                           return;
                         }
                         if (run->exited) armDrainTimer(run);
                         relay(run, from, toFd);
                       });
}

void Supervisor::onWorkerExit(const std::shared_ptr<WorkerRun>& run, platform::ExitStatus status) {
  run->exited = true;
  if (run->stdinFd >= 0) {
    ::close(run->stdinFd);
    run->stdinFd = -1;
  }
  // A restart asked for by SIGQUIT goes ahead when the worker stopped cleanly,
  // or was ended by the SIGTERM that asked it to stop.
  const bool clean = status.signaled() ? status.signal == SIGTERM : status.code == 0;
  if (run->restartPending && clean) {
    armDrainTimer(run);
    startWorker();
    return;
  }
  // A worker ended by a signal ends the supervisor with 128 + the signal, so
  // that a crash does not look like success.
  finalCode_ = status.signaled() ? 128 + status.signal : status.code;
  if (run->openStreams == 0) {
    finish(run);
  } else {
    armDrainTimer(run);
  }
}

void Supervisor::streamClosed(const std::shared_ptr<WorkerRun>& run) {
  if (--run->openStreams > 0) return;
  if (run->drainTimer) run->drainTimer->cancel();
  if (run->exited && run == current_ && finalCode_) finish(run);
}

void Supervisor::armDrainTimer(const std::shared_ptr<WorkerRun>& run) {
  if (run->openStreams == 0) return;
  if (!run->drainTimer) run->drainTimer = std::make_unique<boost::asio::steady_timer>(r_.io);
  run->drainTimer->expires_after(DRAIN_IDLE_LIMIT);
  run->drainTimer->async_wait([this, run](const boost::system::error_code& ec) {
    if (ec) return;
    if (run->out) run->out->close();
    if (run->err) run->err->close();
    if (run == current_ && finalCode_) finish(run);
  });
}

void Supervisor::finish(const std::shared_ptr<WorkerRun>& run) {
  (void)run;
  if (ended_) return;
  r_.process.exit(*finalCode_);
}

void Supervisor::listenForSignals() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGQUIT) {
      if (current_ && !current_->exited && !current_->restartPending) {
        current_->restartPending = true;
        ::kill(current_->pid, SIGTERM);
      }
    } else {
      signalWorker(sig);
    }
    listenForSignals();
  });
}

void Supervisor::signalWorker(int sig) {
  if (current_ && !current_->exited) ::kill(current_->pid, sig);
}

namespace {

// The flags file of config and the system proxy discovery of netenv.
class SystemSupervisorSteps final : public SupervisorSteps {
 public:
  std::optional<std::vector<std::string>> configFileFlags(Context& ctx, const std::vector<std::string>& args) override {
    return qv::configFileFlags(ctx, args);
  }
  nlohmann::json discoverProxy(std::vector<std::string>& workerArgs) override { return qv::discoverProxy(workerArgs); }
};

}  // namespace

int runSupervisor(const std::string& argv0, const std::vector<std::string>& args) {
  SystemSupervisorSteps steps;
  Supervisor supervisor(argv0, args, platform::executablePath(), Settings::load(platform::executableDir(), args),
                        steps);
  return supervisor.run();
}

}  // namespace qv
