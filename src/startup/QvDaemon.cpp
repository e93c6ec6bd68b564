/*
 * Launches a detached copy of the program or stops running copies, depending on the word after the
 * daemon flag. run() settles the error file first, then takes one of three roles: launcher, daemon
 * child or stop. The launcher gives the child one end of a socket pair and is from then on driven
 * by signals, report lines and the child's exit; launcherState_ tells late handlers that it is
 * already done. The child installs hooks that turn connection events into state reports, then runs
 * the ordinary worker.
 */
#include "startup/QvDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <cerrno>
#include <cstring>
#include <istream>

#include "config/ProcessArgLists.hpp"
#include "platform/System.hpp"
#include "records/QvGlobal.hpp"
#include "startup/QvForks.hpp"

namespace qv {

namespace {

constexpr const char* STOP_FAILED_TEXT = "Error stopping QuorvaneLocal";

// With cwd "/srv", "e.err" becomes "/srv/e.err"; with cwd "/" it becomes "/e.err", without a
// doubled slash.
std::string absoluteAgainst(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path.front() == '/') return path;
  return cwd + (cwd.empty() || cwd.back() == '/' ? "" : "/") + path;
}

}  // namespace

bool writeDaemonErrorFile(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode given
  // here counts just for a file this call creates, hence the fchmod.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file that was there before keeps no wider access than a new one.
  bool ok = ::fchmod(fd, 0600) == 0;
  // The write stands left of &&, so it is tried even after a failed fchmod; the result is then
  // still false.
  ok = platform::writeAll(fd, text) && ok;
  ::close(fd);
  return ok;
}

QvDaemon::QvDaemon(boost::asio::io_context& io, DaemonOptions options, ProcessControl& process, DaemonHooks& hooks,
                   DaemonCalls calls)
    : io_(io),
      options_(std::move(options)),
      process_(process),
      hooks_(hooks),
      calls_(std::move(calls)),
      relayed_(io),
      exitTimer_(io) {
  // The other callbacks are tested before use, but write is called directly, and an empty
  // std::function would throw.
  if (!calls_.write) calls_.write = [](int fd, std::string_view line) { platform::writeAll(fd, line); };
}

QvDaemon::~QvDaemon() = default;

std::optional<std::string> QvDaemon::daemonOperation(const std::vector<std::string>& args) {
  // "-d" wins wherever the two flags stand. With {"--daemon", "stop", "-d"} the result is nullopt,
  // because nothing follows "-d".
  auto at = std::find(args.begin(), args.end(), "-d");
  if (at == args.end()) at = std::find(args.begin(), args.end(), "--daemon");
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

std::string QvDaemon::chooseErrorFile(std::vector<std::string>& args, const std::optional<std::string>& errFileEnv,
                                      const std::string& cwd, const std::string& defaultName) {
  // Returns before the arguments are touched: when the variable decides, an "-errFile" pair stays
  // in args, and a relative value stays relative.
  if (errFileEnv && !errFileEnv->empty()) return *errFileEnv;
  auto given = takeErrFileArgument(args);
  return absoluteAgainst(given && !given->empty() ? *given : defaultName, cwd);
}

std::vector<std::string> QvDaemon::getLocalIdentifiers(const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  // The order of the result follows this list, not the command line: {"--local-identifier", "b",
  // "-localIdentifier", "a"} gives {"a", "b"}. For a spelling given twice the first one counts.
  for (const char* form : {"-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier", "--local-identifier"}) {
    auto at = std::find(args.begin(), args.end(), form);
    if (at != args.end() && at + 1 != args.end() && !(at + 1)->empty()) ids.push_back(*(at + 1));
  }
  return ids;
}

std::vector<std::string> QvDaemon::getProcFilters(const std::vector<std::string>& args) {
  auto words = getLocalIdentifiers(args);
  // Added even when no identifier was given, so the list of words is never empty.
  words.emplace_back("daemonInstance");
  return words;
}

std::vector<std::string> QvDaemon::childEnvironment(const std::vector<std::string>& launcherEnv, pid_t launcher,
                                                    const std::string& errorFile) {
  std::vector<std::string> env{std::string(EnvVars::DAEMON) + "=true",
                               std::string(EnvVars::DAEMON_PARENT) + "=" + std::to_string(launcher),
                               std::string(EnvVars::ERR_FILE) + "=" + errorFile};
  for (const auto& entry : launcherEnv) {
    // Split at the first '=', so "A=b=c" keeps the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    platform::putEntry(env, entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

nlohmann::ordered_json QvDaemon::stateReport(bool connected, pid_t pid, const std::optional<nlohmann::json>& error) {
  nlohmann::ordered_json report;
  report["state"] = connected ? "connected" : "disconnected";
  report["pid"] = pid;
  if (connected) {
    report["message"] = {{"message", "Connected"}};
  } else if (error && !error->is_null()) {
    // The trip through text turns the plain json value into the ordered type that the report uses.
    report["message"] = nlohmann::ordered_json::parse(error->dump());
  } else {
    report["message"] = {{"message", "Disconnected"}};
  }
  return report;
}

void QvDaemon::run() {
  if (calls_.loadEnv) calls_.loadEnv();
  // Must run before start(), which builds the child's argument list from process_.args; the chosen
  // path reaches the child through its environment instead.
  errorFile_ = chooseErrorFile(process_.args, platform::getEnv(EnvVars::ERR_FILE), platform::currentWorkingDir(),
                               options_.defaultErrorFile);
  const auto operation = daemonOperation(process_.args);
  if (operation == "start") {
    // Launcher and child both arrive here with "start". The variable set by childEnvironment()
    // tells them apart; without this test a child would start another child.
    if (platform::getEnv(EnvVars::DAEMON) == "true") {
      startChild();
    } else {
      start();
    }
    return;
  }
  if (operation == "stop") {
    stop([this](boost::system::error_code ec, const nlohmann::ordered_json& outcome) {
      if (ec) {
        // Dumped as a JSON string, so the text is printed inside double quotes.
        calls_.write(2, nlohmann::json(STOP_FAILED_TEXT).dump() + "\n");
        exitDelayed(1);
        return;
      }
      calls_.write(1, outcome.dump() + "\n");
      exitDelayed(0);
    });
    return;
  }
  calls_.write(
      2, "Invalid daemon operation \"" + operation.value_or("undefined") + "\". Valid operations [start, stop].\n");
  exitDelayed(1);
}

void QvDaemon::start() {
  std::vector<std::string> argv{process_.executablePath};
  argv.insert(argv.end(), process_.args.begin(), process_.args.end());
  const auto args = daemonChildArgumentList(argv);

  int channel[2];
  // channel[0] stays with the launcher and channel[1] goes to the child.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    calls_.write(2, std::string("QuorvaneLocal: could not start the daemon process: ") + std::strerror(errno) + "\n");
    endLauncher(1);
    return;
  }
  if (channel[1] == IPC_CHILD_FD) {
    // Moved off the number it gets in the child, so that the child's copy
    // is a real duplicate without close-on-exec.
    const int moved = ::fcntl(channel[1], F_DUPFD_CLOEXEC, IPC_CHILD_FD + 1);
    ::close(channel[1]);
    // A failed duplicate leaves -1 here, and the spawn below is not tried with it.
    channel[1] = moved;
  }

  platform::SpawnOptions options;
  options.path = process_.executablePath;
  options.argv.push_back(options.path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = childEnvironment(platform::environmentEntries(), ::getpid(), errorFile_);
  // Put after the launcher's variables, so that this channel's number replaces one the launcher
  // itself was started with.
  platform::putEntry(options.env, IPC_FD_ENV, std::to_string(IPC_CHILD_FD));
  options.cwd = platform::currentWorkingDir();
  options.in = options.out = options.err = platform::Stdio::Null;
  // A session of its own: no Ctrl-C or hang-up of the terminal reaches it.
  options.newSession = true;
  options.extraFds = {{channel[1], IPC_CHILD_FD}};
  options.closeOtherFds = true;
  platform::SpawnedProcess spawned;
  const auto ec = channel[1] < 0 ? boost::system::error_code(errno, boost::system::system_category())
                                 : platform::spawnProcess(options, spawned);
  // The launcher must drop its copy of the child's end. While it held one, the read on channel[0]
  // would see no end of stream after the child's death, and onChildGone() would wait for
  // channelDrained_ forever.
  if (channel[1] >= 0) ::close(channel[1]);
  if (ec) {
    ::close(channel[0]);
    calls_.write(2, "QuorvaneLocal: could not start the daemon process: " + ec.message() + "\n");
    endLauncher(1);
    return;
  }

  child_ = spawned.pid;
  // Set before the handlers below are armed, since they ignore events in any other state.
  launcherState_ = LauncherState::Waiting;
  channel_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, channel[0]);
  // In its own session the child gets no Ctrl-C from the terminal, so the launcher catches these
  // signals and passes them on instead of dying from them.
  relayed_.add(SIGINT);
  relayed_.add(SIGTERM);
  relayed_.add(SIGQUIT);
  relaySignals();
  readReports();
  if (calls_.watchChild) {
    calls_.watchChild(child_, [this](platform::ExitStatus status) {
      childExit_ = status;
      onChildGone();
    });
  }
}

void QvDaemon::relaySignals() {
  relayed_.async_wait([this](const boost::system::error_code& ec, int sig) {
    // endLauncher() cancels the wait, which arrives here as an error and ends the loop.
    if (ec || launcherState_ != LauncherState::Waiting) return;
    platform::sendSignal(child_, sig);
    relaySignals();
  });
}

void QvDaemon::readReports() {
  boost::asio::async_read_until(*channel_, channelBuffer_, '\n', [this](const boost::system::error_code& ec, size_t n) {
    // Closing the channel in endLauncher() completes a pending read with an error; that must not
    // count as the child's end.
    if (launcherState_ != LauncherState::Waiting) return;
    if (ec) {
      // The child ended (or closed its end, or sent more than a report can be).
      channelDrained_ = true;
      onChildGone();
      return;
    }
    // n covers the bytes up to and including the line break. Bytes of a following report stay in
    // channelBuffer_ for the next read.
    std::string line(n, '\0');
    std::istream in(&channelBuffer_);
    in.read(line.data(), static_cast<std::streamsize>(n));
    onReport(line);
    // onReport() may have closed the channel, so the state is tested again before the next read.
    if (launcherState_ == LauncherState::Waiting) readReports();
  });
}

void QvDaemon::onReport(const std::string& line) {
  auto report = nlohmann::ordered_json::parse(line, nullptr, false);
  // A line that is not a JSON object is dropped, and the launcher keeps waiting for the next one.
  if (report.is_discarded() || !report.is_object()) return;
  const auto state = report.value("state", std::string());
  const auto message = report.find("message");
  // Has to come before endLauncher(), which ends the process.
  if (state == "disconnected" && message != report.end() && !message->is_null()) {
    // A failure to write it does not change what the launcher reports.
    writeDaemonErrorFile(errorFile_, message->dump() + "\n");
  }
  const auto final = processChildMessage(report);
  if (!final) return;
  // The child runs on; a start that did not connect is a failure of the start.
  endLauncher(*final ? 0 : 1);
}

void QvDaemon::onChildGone() {
  // The exit status and the end of the channel arrive in either order, and each calls this; the
  // later one acts. Going by the exit status alone could lose a final report still unread in the
  // socket. A child ended by signal 9 gives exit code 137.
  if (launcherState_ != LauncherState::Waiting || !childExit_ || !channelDrained_) return;
  // Ended before any final report: its own code, or 128 + the signal that ended it.
  endLauncher(childExit_->signaled() ? 128 + childExit_->signal : childExit_->code);
}

void QvDaemon::endLauncher(int code) {
  // Set first, so that the handlers woken by the cancel and the close find the launcher finished.
  // The child is not signalled.
  launcherState_ = LauncherState::Ended;
  boost::system::error_code ignored;
  relayed_.cancel(ignored);
  if (channel_) channel_->close(ignored);
  exit(code);
}

std::optional<bool> QvDaemon::processChildMessage(const nlohmann::ordered_json& report) {
  // value() throws on anything but an object, so other records count as having no state: printed
  // to standard output, not final.
  const auto state = report.is_object() ? report.value("state", std::string()) : std::string();
  const std::string line = report.dump() + "\n";
  if (state == "connected") {
    calls_.write(1, line);
    return true;
  }
  if (state == "disconnected") {
    calls_.write(2, line);
    return false;
  }
  calls_.write(1, line);
  return std::nullopt;
}

void QvDaemon::startChild() {
  // Later parts never see the daemon flag and its operation.
  process_.args = withoutDaemonOperation(process_.args);
  // The hooks must be in place before runWorker(), or an early connection or failure would go
  // unreported and leave the launcher waiting.
  hooks_.onConnect = [this] {
    if (calls_.sendToLauncher) calls_.sendToLauncher(stateReport(true, ::getpid(), std::nullopt));
  };
  hooks_.onDisconnect = [this](const nlohmann::json& error) {
    if (calls_.sendToLauncher) calls_.sendToLauncher(stateReport(false, ::getpid(), error));
  };
  if (calls_.runWorker) calls_.runWorker();
}

void QvDaemon::stop(std::function<void(boost::system::error_code, const nlohmann::ordered_json&)> done) {
  ProcessQuery query;
  query.words = getProcFilters(process_.args);
  // Meant to run once: the query is moved out when it is called, hence mutable.
  auto kill = [this, query = std::move(query), done = std::move(done)]() mutable {
    if (!calls_.findAndKill) {
      done(boost::system::errc::make_error_code(boost::system::errc::function_not_supported), {});
      return;
    }
    calls_.findAndKill(std::move(query), [done](boost::system::error_code ec, const KillOutcome& outcome) {
      // A daemon that is still running after the wait has not been stopped.
      if (!ec && !outcome.stillRunning.empty())
        ec = boost::system::errc::make_error_code(boost::system::errc::timed_out);
      if (ec) {
        done(ec, {});
        return;
      }
      // Finding no process is a success too, with exit code 0 in run(); just the message differs.
      nlohmann::ordered_json result;
      result["status"] = "success";
      result["message"] =
          outcome.anySelected ? "QuorvaneLocal stopped successfully" : "QuorvaneLocal process instance not found";
      done({}, result);
    });
  };
  if (calls_.disconnectConnections) {
    calls_.disconnectConnections(std::move(kill));
  } else {
    kill();
  }
}

void QvDaemon::exitDelayed(int code) {
  // Setting a new expiry cancels a wait still pending, whose handler then gets an error and does
  // not exit. Of two calls within the delay, the later one's code is used.
  exitTimer_.expires_after(options_.exitDelay);
  exitTimer_.async_wait([this, code](const boost::system::error_code& ec) {
    if (!ec) exit(code);
  });
}

void QvDaemon::exit(int code) {
  if (exitCalled_) return;
  // Set before the call, so that an exit() reached from within process_.exit does nothing.
  exitCalled_ = true;
  process_.exit(code);
}

}  // namespace qv
