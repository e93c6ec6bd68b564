#pragma once
// Forks for parallel runs: the main worker starts copies of itself, each with
// its own session with the service, relays their output, counts their
// connection reports and passes its stop signals on to them.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "logging/QvLogger.hpp"
#include "platform/Process.hpp"
#include "records/CommandConfigs.hpp"
#include "records/ProcessControl.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "startup/RunnerPeers.hpp"

namespace qv {

// The environment variable that gives a child process the descriptor of its
// channel to the process that started it.
inline constexpr const char* IPC_FD_ENV = "QUORVANE_IPC_FD";
// The descriptor number the channel has in the fork.
inline constexpr int IPC_CHILD_FD = 3;

// One started fork, as the main worker keeps it.
struct ForkHandle {
  int index = 0;
  pid_t pid = -1;
  bool ended = false;
  int stdinFd = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> out;
  std::unique_ptr<boost::asio::posix::stream_descriptor> err;
  std::unique_ptr<boost::asio::posix::stream_descriptor> ipc;
  boost::asio::streambuf ipcBuffer{1 << 20};

  ~ForkHandle();
  void closeStreams();
};

// What the forks report to the rest of the main worker.
class ForkReports {
 public:
  // A fork's network-log record, for the dashboard's clients.
  virtual void toDashboard(const nlohmann::json& record) = 0;
  // Every process of the run is connected: the start-up time report of the
  // periodic analytics.
  virtual void postStartupTime() = 0;

 protected:
  ~ForkReports() = default;
};

class QvForks final : public OwnConnectionCount {
 public:
  // The forks are started from the command line of record and the
  // executable's path, and kept here in start order; what they report goes
  // to `reports`.
  QvForks(boost::asio::io_context& io, const RunIdentity& identity, const SessionFacts& facts,
          const CommandLineProcessor& cmd, const ProcessControl& process, QvLogger& log,
          platform::ChildWatcher& children, ForkReports& reports);
  ~QvForks();
  QvForks(const QvForks&) = delete;
  QvForks& operator=(const QvForks&) = delete;

  // Starts forks 0 to forksCount - 2 (those not started yet).
  void startForks(int forksCount);
  // Starts fork `index`; false when it is refused (already started, or this
  // process is a fork) or cannot be started.
  bool startMultipleForks(int index);
  // The main worker's own links: counts it ("minimum" or "complete") while
  // forks run; false when there are none to count with.
  bool countOwnConnection(const std::string& which) override;
  // A message from fork `index` (or from the main worker itself, index -1).
  void onMessage(int index, const nlohmann::json& message);

  // Sends a signal to every fork that has not ended.
  void signalAll(int signal);
  // On the main worker's exit: SIGUSR2 when it closes without telling the
  // service (its forks then do the same), else SIGTERM.
  void signalOnExit();
  // The dashboard's disconnect and reconnect: SIGINT to every fork, forget
  // them and their counters, so that a later allocation can start forks again.
  void killAllBinaryForks();

  // The processes of the run as started: the main worker and its forks.
  int processesStarted() const;
  // Forks whose channel to this process is still connected.
  int connectedForksCount() const;
  // Forks held (started and not forgotten by `killAllBinaryForks`).
  size_t forksHeld() const { return binaryForks_.size(); }

 private:
  void relayOutput(const std::shared_ptr<ForkHandle>& fork, boost::asio::posix::stream_descriptor& from, int toFd);
  void readMessages(const std::shared_ptr<ForkHandle>& fork);
  // Adds a process to a counter; true when it was not counted yet.
  bool count(std::set<int>& counted, const char* variable, int index);
  void checkIfAllChildConnected(bool newlyCounted);
  void checkIfChildHasMinimumConnection(bool newlyCounted);
  int target() const;

  boost::asio::io_context& io_;
  const RunIdentity& identity_;
  // How many processes the run has (the session's answer).
  const SessionFacts& facts_;
  const CommandLineProcessor& cmd_;
  const ProcessControl& process_;
  QvLogger& log_;
  platform::ChildWatcher& children_;
  ForkReports& reports_;
  // The handles of the forks, in start order; only this class uses them.
  std::vector<std::shared_ptr<ForkHandle>> binaryForks_;
  // The processes that reported all their repeater connections open, and
  // those that reported their first (-1 is the main worker itself). A process
  // that reports again after a reconnection counts once.
  std::set<int> connected_;
  std::set<int> minimum_;
  int started_ = 0;
};

// A child process's channel to the process that started it (a fork's to its
// main worker): one JSON record per line, sent in order.
class ParentChannel final : public MainWorkerLink {
 public:
  explicit ParentChannel(boost::asio::io_context& io);
  // Whether this process was given a channel.
  bool isOpen() const { return channel_ != nullptr; }
  void send(const nlohmann::json& message) override;
  // A record whose members keep their order.
  void send(const nlohmann::ordered_json& message);

 private:
  void writeNext();
  void queueLine(std::string line);

  std::unique_ptr<boost::asio::posix::stream_descriptor> channel_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

}  // namespace qv
