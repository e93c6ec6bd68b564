/*
 * Starts copies of the program for a parallel run and counts which processes have connected. Each
 * started fork gets a socket pair and a ForkHandle; read loops then relay its output and pass its
 * JSON lines to onMessage(). The counts live in two sets of process indexes, mirrored in
 * environment variables, and reaching target() runs the daemon's connect hook. ParentChannel is
 * the other end of such a pair: it finds its descriptor through the environment and writes queued
 * lines one at a time. killAllBinaryForks() resets handles, counts and variables together, so that
 * the same indexes can be started again.
 */
#include "startup/QvForks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <istream>
#include <vector>

#include "config/ProcessArgLists.hpp"
#include "net/JsonText.hpp"
#include "platform/System.hpp"
#include "records/RunIdentity.hpp"

namespace qv {

namespace {

constexpr const char* FORK_VARIABLE_PREFIX = "QUORVANE_FORK_";
// A record that is no object, or whose "msg" is missing or no string, gives an empty text, which
// matches no counted message.
std::string messageText(const nlohmann::json& message) {
  auto it = message.is_object() ? message.find("msg") : message.end();
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ForkHandle::~ForkHandle() { closeStreams(); }

void ForkHandle::closeStreams() {
  boost::system::error_code ignored;
  // The descriptors are closed but not destroyed, because pending read handlers still refer to
  // them.
  for (auto* s : {&out, &err, &ipc})
    if (*s) (*s)->close(ignored);
  if (stdinFd >= 0) {
    ::close(stdinFd);
    // The destructor calls this again after killAllBinaryForks() has; without the reset it could
    // close a number that meanwhile belongs to something else.
    stdinFd = -1;
  }
}

QvForks::QvForks(boost::asio::io_context& io, const RunIdentity& identity, const SessionFacts& facts,
                 const CommandLineProcessor& cmd, const ProcessControl& process, QvLogger& log,
                 platform::ChildWatcher& children, ForkReports& reports)
    : io_(io),
      identity_(identity),
      facts_(facts),
      cmd_(cmd),
      process_(process),
      log_(log),
      children_(children),
      reports_(reports) {}

QvForks::~QvForks() = default;

int QvForks::processesStarted() const { return 1 + started_; }

// Forks that failed to start are not waited for: with forksCount 5 and two forks started, the
// target is min(5, 3) = 3.
int QvForks::target() const { return std::min(facts_.forksCount, processesStarted()); }

void QvForks::startForks(int forksCount) {
  // forksCount includes the main worker: 4 starts forks 0, 1 and 2, while 0 or 1 starts none. A
  // failed start does not stop the loop.
  for (int i = 0; i + 2 <= forksCount; ++i) startMultipleForks(i);
}

bool QvForks::startMultipleForks(int index) {
  if (!identity_.isMainProcess) return false;
  const std::string variable = FORK_VARIABLE_PREFIX + std::to_string(index);
  // Presence alone marks the index as taken; the process id stored in the variable is not
  // compared.
  if (platform::getEnv(variable)) return false;
  // Just the first fork sets the counters to zero; a later one must not wipe counts already made.
  // Their presence also tells countOwnConnection() that there are forks to count with.
  if (!platform::getEnv(EnvVars::CONNECT_COUNT)) {
    platform::setEnv(EnvVars::CONNECT_COUNT, "0");
    platform::setEnv(EnvVars::MINIMUM_CONNECT_COUNT, "0");
  }
  platform::setEnv(variable, std::to_string(::getpid()));

  const auto& identifier = cmd_.commandConfigs.tunnelIdentifier;
  const auto args = forkArgumentList(cmd_.cmdLineArray, index, identifier && !identifier->empty());

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    log_.verbose("Error in starting fork " + std::to_string(index) + ": " + std::strerror(errno));
    return false;
  }
  if (channel[1] == IPC_CHILD_FD) {
    // Moved away from the number it gets in the child, so that the child's
    // copy is a real duplicate without close-on-exec.
    int moved = ::fcntl(channel[1], F_DUPFD_CLOEXEC, IPC_CHILD_FD + 1);
    ::close(channel[1]);
    // A failed duplicate leaves -1 here, and the spawn below is not tried with it.
    channel[1] = moved;
  }

  platform::SpawnOptions options;
  options.path = process_.executablePath;
  options.argv.push_back(options.path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = platform::environmentEntries();
  // These two go into the fork's copy of the environment, not into this process's own, unlike the
  // setEnv calls above.
  platform::putEntry(options.env, EnvVars::FORKED_PROCESS_ID, std::to_string(index));
  platform::putEntry(options.env, IPC_FD_ENV, std::to_string(IPC_CHILD_FD));
  options.cwd = platform::currentWorkingDir();
  options.extraFds = {{channel[1], IPC_CHILD_FD}};
  options.closeOtherFds = true;
  platform::SpawnedProcess spawned;
  const auto ec = channel[1] < 0 ? boost::system::error_code(errno, boost::system::system_category())
                                 : platform::spawnProcess(options, spawned);
  // With this copy left open, the channel would not report its end when the fork dies, and
  // connectedForksCount() would go on counting it.
  if (channel[1] >= 0) ::close(channel[1]);
  if (ec) {
    ::close(channel[0]);
    log_.verbose("Error in starting fork " + std::to_string(index) + ": " + ec.message());
    return false;
  }

  auto fork = std::make_shared<ForkHandle>();
  fork->index = index;
  fork->pid = spawned.pid;
  fork->stdinFd = spawned.stdinFd;
  fork->out = std::make_unique<boost::asio::posix::stream_descriptor>(io_, spawned.stdoutFd);
  fork->err = std::make_unique<boost::asio::posix::stream_descriptor>(io_, spawned.stderrFd);
  fork->ipc = std::make_unique<boost::asio::posix::stream_descriptor>(io_, channel[0]);
  binaryForks_.push_back(fork);
  // Counted after a successful spawn, because target() relies on it.
  ++started_;

  relayOutput(fork, *fork->out, 1);
  relayOutput(fork, *fork->err, 2);
  readMessages(fork);
  // Reaped when it ends, so that no later signal can reach a process that
  // took over its id.
  children_.watch(fork->pid, [weak = std::weak_ptr<ForkHandle>(fork)](platform::ExitStatus) {
    // The weak pointer lets the handle go once killAllBinaryForks() has dropped it, even if the
    // process has not ended yet.
    if (auto f = weak.lock()) f->ended = true;
  });
  return true;
}

void QvForks::relayOutput(const std::shared_ptr<ForkHandle>& fork, boost::asio::posix::stream_descriptor& from,
                          int toFd) {
  auto buffer = std::make_shared<std::vector<char>>(16 * 1024);
  from.async_read_some(boost::asio::buffer(*buffer),
                       [this, fork, &from, toFd, buffer](const boost::system::error_code& ec, size_t n) {
                         if (n > 0) platform::writeAll(toFd, std::string_view(buffer->data(), n));
                         if (ec) return;
                         relayOutput(fork, from, toFd);
                       });
}

void QvForks::readMessages(const std::shared_ptr<ForkHandle>& fork) {
  boost::asio::async_read_until(*fork->ipc, fork->ipcBuffer, '\n',
                                [this, fork](const boost::system::error_code& ec, size_t n) {
                                  if (ec) {
                                    // The fork ended, or sent more than a record can be: the
                                    // channel is no longer connected.
                                    boost::system::error_code ignored;
                                    // connectedForksCount() tests whether this descriptor is open.
                                    if (fork->ipc) fork->ipc->close(ignored);
                                    return;
                                  }
                                  // n includes the line break; what follows it stays in ipcBuffer
                                  // for the next read.
                                  std::string line(n, '\0');
                                  std::istream in(&fork->ipcBuffer);
                                  in.read(line.data(), static_cast<std::streamsize>(n));
                                  auto message = net::parseJson(line, false);
                                  // A line that does not parse is skipped, and reading goes on.
                                  if (!message.is_discarded()) onMessage(fork->index, message);
                                  // If onMessage() led to killAllBinaryForks(), the handle still
                                  // exists through the capture, and this read on the closed
                                  // descriptor ends the loop with an error.
                                  readMessages(fork);
                                });
}

bool QvForks::count(std::set<int>& counted, const char* variable, int index) {
  // insert() tells whether the index is new. Index 1 reporting twice gives true and then false,
  // and the variable stays at "1".
  const bool added = counted.insert(index).second;
  platform::setEnv(variable, std::to_string(counted.size()));
  return added;
}

void QvForks::onMessage(int index, const nlohmann::json& message) {
  const std::string text = messageText(message);
  if (text == "Connected") {
    checkIfAllChildConnected(count(connected_, EnvVars::CONNECT_COUNT, index));
  } else if (text == "minimumConnectionCompleted") {
    checkIfChildHasMinimumConnection(count(minimum_, EnvVars::MINIMUM_CONNECT_COUNT, index));
  }
  // The json default lets a missing or non-string "code" compare unequal instead of throwing.
  // Index -1, the main worker's own count, is not forwarded.
  if (index >= 0 && message.is_object() && message.value("code", nlohmann::json()) == "kavrel")
    reports_.toDashboard(message);
}

bool QvForks::countOwnConnection(const std::string& which) {
  if (!platform::getEnv(EnvVars::CONNECT_COUNT)) return false;
  // Index -1 cannot collide with a fork, whose indexes start at 0. Any word other than "complete"
  // counts as the minimum.
  onMessage(-1, {{"msg", which == "complete" ? "Connected" : "minimumConnectionCompleted"}});
  return true;
}

void QvForks::checkIfAllChildConnected(bool newlyCounted) {
  // With a target of 3, the third distinct process gets here; a repeated report is not newly
  // counted and does not run the hook again.
  if (newlyCounted && static_cast<int>(connected_.size()) == target()) {
    log_.info("Press Ctrl-C to exit\n\n");
    if (cmd_.daemon.onConnect) cmd_.daemon.onConnect();
  }
  reports_.postStartupTime();
}

void QvForks::checkIfChildHasMinimumConnection(bool newlyCounted) {
  // The same hook runs here and at the full count, so it has to bear being called twice in one
  // run.
  if (newlyCounted && static_cast<int>(minimum_.size()) == target() && cmd_.daemon.onConnect) cmd_.daemon.onConnect();
}

int QvForks::connectedForksCount() const {
  int n = 0;
  for (const auto& fork : binaryForks_)
    if (fork && !fork->ended && fork->ipc && fork->ipc->is_open()) ++n;
  return n;
}

void QvForks::signalAll(int signal) {
  for (const auto& fork : binaryForks_)
    if (fork && !fork->ended) platform::sendSignal(fork->pid, signal);
}

void QvForks::signalOnExit() { signalAll(platform::getEnv(EnvVars::NOTIFY_AND_CLOSE) ? SIGUSR2 : SIGTERM); }

void QvForks::killAllBinaryForks() {
  // Comes before the handles are cleared, since they hold the process ids.
  signalAll(SIGINT);
  for (const auto& fork : binaryForks_)
    if (fork) fork->closeStreams();
  binaryForks_.clear();
  for (const auto& entry : platform::environmentEntries()) {
    if (entry.rfind(FORK_VARIABLE_PREFIX, 0) != 0) continue;
    // The prefix test picks the entry "QUORVANE_FORK_0=812", and the part before '=' is the name
    // to unset. startMultipleForks() would refuse the index while it is set.
    platform::unsetEnv(entry.substr(0, entry.find('=')));
  }
  platform::unsetEnv(EnvVars::CONNECT_COUNT);
  platform::unsetEnv(EnvVars::MINIMUM_CONNECT_COUNT);
  // Old indexes left here would count towards the target of the next set of forks.
  connected_.clear();
  minimum_.clear();
  started_ = 0;
}

ParentChannel::ParentChannel(boost::asio::io_context& io) {
  auto text = platform::getEnv(IPC_FD_ENV);
  // Without the variable channel_ stays null, and queueLine() drops what is sent.
  if (!text) return;
  // Not for the processes this one starts.
  platform::unsetEnv(IPC_FD_ENV);
  char* end = nullptr;
  long fd = std::strtol(text->c_str(), &end, 10);
  // fcntl does two jobs: it keeps the descriptor from programs started later, and it fails when
  // the number is not an open descriptor.
  if (end == text->c_str() || fd < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return;
  channel_ = std::make_unique<boost::asio::posix::stream_descriptor>(io, static_cast<int>(fd));
}

void ParentChannel::send(const nlohmann::json& message) {
  // Without indentation the dump is one line, with line breaks inside strings escaped, as the
  // line-based reader needs. Invalid UTF-8 is replaced instead of throwing.
  queueLine(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ParentChannel::send(const nlohmann::ordered_json& message) {
  queueLine(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ParentChannel::queueLine(std::string line) {
  if (!channel_) return;
  queue_.push_back(std::move(line) + "\n");
  // One write runs at a time, because overlapping async_write calls could mix their bytes.
  // Otherwise the running write's handler picks the line up.
  if (!writing_) writeNext();
}

void ParentChannel::writeNext() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The buffer points into the front string, which must stay queued until the handler runs;
  // push_back on a deque does not move it. The handler uses this object, so it has to outlive the
  // write.
  boost::asio::async_write(*channel_, boost::asio::buffer(queue_.front()),
                           [this](const boost::system::error_code& ec, size_t) {
                             if (ec) {
                               // The main worker is gone; nobody is left to tell.
                               queue_.clear();
                               writing_ = false;
                               return;
                             }
                             queue_.pop_front();
                             writeNext();
                           });
}

}  // namespace qv
