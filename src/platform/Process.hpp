#pragma once
// Starting and watching the program's own processes.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv::platform {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  std::string path;               // executable to run
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries; the whole environment
  std::string cwd;                // empty: the parent's
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Further descriptors the child inherits: {descriptor in the parent, number in the child}.
  std::vector<std::pair<int, int>> extraFds;
  bool newSession = false;  // detach from the terminal's session and process group
  // The child gets no other descriptor of the parent (sockets, listening
  // ports), whether or not they are marked close-on-exec.
  bool closeOtherFds = false;
};

struct SpawnedProcess {
  pid_t pid = -1;
  int stdinFd = -1;  // parent's ends of the pipes, -1 when not piped
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts a process; on failure returns the error and leaves no descriptor open.
boost::system::error_code spawnProcess(const SpawnOptions& options, SpawnedProcess& out);

struct ExitStatus {
  int code = 0;    // exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool signaled() const { return signal != 0; }
};

// Reaps the children it has been asked to watch and reports how each ended.
// One per event loop; it owns the loop's SIGCHLD handling.
class ChildWatcher {
 public:
  explicit ChildWatcher(boost::asio::io_context& io);
  void watch(pid_t pid, std::function<void(ExitStatus)> onExit);
  bool watching(pid_t pid) const { return handlers_.count(pid) != 0; }

 private:
  void arm();
  void reap();

  boost::asio::io_context& io_;
  boost::asio::signal_set sigchld_;
  std::map<pid_t, std::function<void(ExitStatus)>> handlers_;
};

// Sends a signal; false when the process does not exist (or is not ours).
bool sendSignal(pid_t pid, int signal);
// True while the process exists (signal 0) and has not ended (a zombie that
// its parent has not collected yet counts as ended).
bool processAlive(pid_t pid);
// True when `pid` is this process's parent right now (a process whose
// parent has ended is adopted by another, and its old id may be reused).
bool isParentProcess(pid_t pid);

}  // namespace qv::platform
