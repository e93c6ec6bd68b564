#pragma once
// The first process: prepares one worker's arguments and environment, starts
// it, relays its output and the user's signals, restarts it on request and
// ends with its exit code.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logging/ProcessRecords.hpp"
#include "platform/Process.hpp"

namespace qv {

// What the supervisor's preparation reads before the worker starts.
class SupervisorSteps {
 public:
  // The YAML flags file's flags to append to the worker's arguments; nothing
  // when the process is ending through the fatal exit.
  virtual std::optional<std::vector<std::string>> configFileFlags(Context& ctx,
                                                                  const std::vector<std::string>& args) = 0;
  // System proxy discovery: may append proxy flags to the worker's arguments
  // and returns the discovery record; throws when discovery fails.
  virtual nlohmann::json discoverProxy(std::vector<std::string>& workerArgs) = 0;

 protected:
  ~SupervisorSteps() = default;
};

class Supervisor {
 public:
  // `argv0` and `args` as the process received them; `workerExecutable` is
  // the program started as the worker (this executable in production).
  // `steps` reads the flags file and discovers the system's proxy.
  Supervisor(std::string argv0, std::vector<std::string> args, std::string workerExecutable, Settings settings,
             SupervisorSteps& steps);

  // Tests replace how the supervisor ends (default: end the process).
  std::function<void(int)>& exitFn() { return r_.process.exitFn; }

  // Runs the supervisor to its end; returns the exit code when exitFn returns.
  int run();

  const std::vector<std::string>& workerArgs() const { return workerArgs_; }
  pid_t workerPid() const { return current_ ? current_->pid : -1; }

 private:
  struct WorkerRun {
    pid_t pid = -1;
    int stdinFd = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> out, err;
    int openStreams = 0;
    bool exited = false;
    bool restartPending = false;
    std::unique_ptr<boost::asio::steady_timer> drainTimer;
  };

  void prepare();
  void startWorker();
  void relay(const std::shared_ptr<WorkerRun>& run, boost::asio::posix::stream_descriptor& from, int toFd);
  void onWorkerExit(const std::shared_ptr<WorkerRun>& run, platform::ExitStatus status);
  void streamClosed(const std::shared_ptr<WorkerRun>& run);
  void armDrainTimer(const std::shared_ptr<WorkerRun>& run);
  void finish(const std::shared_ptr<WorkerRun>& run);
  void listenForSignals();
  void signalWorker(int sig);

  ProcessRecords r_;
  Context& ctx_ = r_.ctx;
  SupervisorSteps& steps_;

  std::string argv0_;
  std::string workerExecutable_;
  std::vector<std::string> workerArgs_;
  platform::ChildWatcher children_;
  boost::asio::signal_set signals_;
  std::shared_ptr<WorkerRun> current_;
  std::optional<int> finalCode_;
  bool ended_ = false;
  int endCode_ = 0;
};

// The supervisor of the real executable.
int runSupervisor(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace qv
