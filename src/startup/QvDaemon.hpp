#pragma once
// Daemon mode ("--daemon start" / "--daemon stop", or "-d"). The launcher
// starts a detached copy of the program (the daemon child: a session of its
// own, standard streams on /dev/null), waits for the child's first state
// report over their channel, prints it as one JSON line and ends, while the
// child keeps the tunnel up. The stop ends the running daemon children that
// carry the same local identifiers.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.hpp"
#include "records/CommandConfigs.hpp"
#include "records/ProcessControl.hpp"
#include "startup/QvProcessUtils.hpp"
#include "startup/RunnerPeers.hpp"

namespace qv {

struct DaemonOptions {
  // How long the stop and a refused operation wait before the process ends,
  // so that their line is read before the program goes.
  std::chrono::milliseconds exitDelay{500};
  // The error file when neither QUORVANE_ERR_FILE nor "-errFile" names one.
  std::string defaultErrorFile = "quorvane.err";
};

// What the daemon path calls in the rest of the worker. The Worker wires them.
struct DaemonCalls {
  using Done = std::function<void()>;
  // The build environment.
  std::function<void()> loadEnv;
  // The worker's ordinary start (the daemon child runs it).
  std::function<void()> runWorker;
  // Closes this process's connections (it has none on the stop path).
  std::function<void(Done)> disconnectConnections;
  // Ends the processes the query selects.
  std::function<void(ProcessQuery, QvProcessUtils::KillDone)> findAndKill;
  // The daemon child's state report to its launcher.
  std::function<void(const nlohmann::ordered_json&)> sendToLauncher;
  // Reports how a started child ended.
  std::function<void(pid_t, std::function<void(platform::ExitStatus)>)> watchChild;
  // One whole line (line break included) to standard output (1) or error (2).
  std::function<void(int fd, std::string_view line)> write;
};

class QvDaemon final : public DaemonPath {
 public:
  // The launcher's life:
  //   Idle -> Waiting    the child was started
  //   Waiting -> Ended   the first final report was printed, or the child ended without one
  //   Idle -> Ended      the child could not be started
  enum class LauncherState : uint8_t { Idle, Waiting, Ended };

  QvDaemon(boost::asio::io_context& io, DaemonOptions options, ProcessControl& process, DaemonHooks& hooks,
           DaemonCalls calls);
  ~QvDaemon();
  QvDaemon(const QvDaemon&) = delete;
  QvDaemon& operator=(const QvDaemon&) = delete;

  // The daemon path: the operation that follows the daemon flag.
  void run() override;
  // The launcher side of "start".
  void start();
  // The child side: reports its state through the daemon hooks, then runs
  // the worker's start.
  void startChild();
  // "stop": the callback gets an error (the search failed, or a matching
  // process is still running after the wait) or the outcome record.
  void stop(std::function<void(boost::system::error_code, const nlohmann::ordered_json&)> done);
  // Prints a report; true for "connected", false for "disconnected" (both
  // final), nothing for any other record.
  std::optional<bool> processChildMessage(const nlohmann::ordered_json& report);
  void exitDelayed(int code);
  // Ends the process; only the first call counts.
  void exit(int code);

  const std::string& errorFile() const { return errorFile_; }
  LauncherState launcherState() const { return launcherState_; }

  // The operation after "-d" (or, without it, "--daemon").
  static std::optional<std::string> daemonOperation(const std::vector<std::string>& args);
  // QUORVANE_ERR_FILE when set and not empty, as it is; else the path after
  // "-errFile" (both taken out of `args`), else the default; those two made
  // absolute against `cwd`.
  static std::string chooseErrorFile(std::vector<std::string>& args, const std::optional<std::string>& errFileEnv,
                                     const std::string& cwd, const std::string& defaultName);
  static std::vector<std::string> getLocalIdentifiers(const std::vector<std::string>& args);
  static std::vector<std::string> getProcFilters(const std::vector<std::string>& args);
  // The child's environment: the daemon's own variables, with the
  // launcher's environment laid over them.
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& launcherEnv, pid_t launcher,
                                                   const std::string& errorFile);
  // {state, pid, message}; `error` is the fatal error's record, when any.
  static nlohmann::ordered_json stateReport(bool connected, pid_t pid, const std::optional<nlohmann::json>& error);

 private:
  void readReports();
  void onReport(const std::string& line);
  void onChildGone();
  void relaySignals();
  void endLauncher(int code);

  boost::asio::io_context& io_;
  DaemonOptions options_;
  ProcessControl& process_;
  DaemonHooks& hooks_;
  DaemonCalls calls_;
  std::string errorFile_;

  LauncherState launcherState_ = LauncherState::Idle;
  pid_t child_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> channel_;
  boost::asio::streambuf channelBuffer_{64 * 1024};
  // Both must be known before a child that ended without a final report
  // decides the launcher's exit code: its exit status, and the end of what
  // it sent.
  std::optional<platform::ExitStatus> childExit_;
  bool channelDrained_ = false;
  boost::asio::signal_set relayed_;

  boost::asio::steady_timer exitTimer_;
  bool exitCalled_ = false;
};

// Writes the daemon error file: replaces what it held, never through a
// symbolic link, readable by its owner only. False when it cannot be written.
bool writeDaemonErrorFile(const std::string& path, std::string_view text);

}  // namespace qv
