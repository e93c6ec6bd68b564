/*
 * Starts child processes, reports their end and answers questions about other processes.
 * spawnProcess collects descriptor actions and attributes, calls posix_spawn and hands the
 * parent's pipe ends to the caller. A ChildWatcher then takes the pid: each SIGCHLD on its loop
 * makes it poll the children it knows and call the handler of those that ended. The signal and
 * liveness helpers at the end stand apart and work on any pid.
 */
#include "platform/Process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fstream>
#include <string>

namespace qv::platform {

namespace {

// Owns both ends until they are handed over; -1 marks an end that is not held, so every early
// return closes what was opened.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { closeAll(); }
  void closeAll() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// The pointers borrow from `items`, which must outlive the result and stay unchanged. The closing
// null is what the exec functions expect.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Adds the action for one standard stream and returns 0 or an errno value. The pipe is
// close-on-exec, so its original ends do not leak into the child; the copy made by dup2 loses that
// flag and survives.
int addStdio(posix_spawn_file_actions_t* fa, Stdio mode, Pipe& pipe, int childFd, bool childReads) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(fa, childFd, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      pipe.read = fds[0];
      pipe.write = fds[1];
      return posix_spawn_file_actions_adddup2(fa, childReads ? pipe.read : pipe.write, childFd);
    }
  }
  return 0;
}

}  // namespace

boost::system::error_code spawnProcess(const SpawnOptions& options, SpawnedProcess& out) {
  using boost::system::error_code;
  using boost::system::system_category;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Releases both objects on every return path.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Pipe in, outPipe, errPipe;
  int rc = addStdio(&fa, options.in, in, 0, true);
  if (rc == 0) rc = addStdio(&fa, options.out, outPipe, 1, false);
  if (rc == 0) rc = addStdio(&fa, options.err, errPipe, 2, false);
  for (const auto& [parentFd, childFd] : options.extraFds) {
    if (rc != 0) break;
    rc = posix_spawn_file_actions_adddup2(&fa, parentFd, childFd);
  }
  if (rc == 0 && options.closeOtherFds) {
    int lowest = 3;
    // Closing starts above the highest descriptor handed over: a child descriptor 5 makes it 6.
    // Actions run in the order added, so this must follow the dup2 calls, whose sources may lie in
    // the closed range.
    for (const auto& fds : options.extraFds) lowest = std::max(lowest, fds.second + 1);
    rc = posix_spawn_file_actions_addclosefrom_np(&fa, lowest);
  }
  if (rc == 0 && !options.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  if (rc != 0) return error_code(rc, system_category());

  // The child starts with default dispositions and an empty mask, whatever this
  // process has installed or ignored.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  auto argv = cStrings(options.argv);
  auto envp = cStrings(options.env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, options.path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return error_code(rc, system_category());

  out = SpawnedProcess{};
  out.pid = pid;
  // Keep the parent's ends, close the child's.
  if (in.read >= 0) {
    ::close(in.read);
    // Setting -1 passes ownership on; otherwise the destructor would close the end the caller now
    // holds. The child's end must be closed here, or the parent's copies would keep the pipe from
    // ever reporting its end.
    in.read = -1;
    out.stdinFd = in.write;
    in.write = -1;
  }
  if (outPipe.write >= 0) {
    ::close(outPipe.write);
    outPipe.write = -1;
    out.stdoutFd = outPipe.read;
    outPipe.read = -1;
  }
  if (errPipe.write >= 0) {
    ::close(errPipe.write);
    errPipe.write = -1;
    out.stderrFd = errPipe.read;
    errPipe.read = -1;
  }
  return {};
}

ChildWatcher::ChildWatcher(boost::asio::io_context& io) : io_(io), sigchld_(io, SIGCHLD) { arm(); }

// A wait covers one delivery, so it is set up again after each.
void ChildWatcher::arm() {
  sigchld_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    reap();
    arm();
  });
}

void ChildWatcher::watch(pid_t pid, std::function<void(ExitStatus)> onExit) {
  handlers_[pid] = std::move(onExit);
  // The child may have ended before it was watched.
  boost::asio::post(io_, [this] { reap(); });
}

// Signals of the same kind can merge, so one SIGCHLD may stand for several children and all
// watched pids are polled. Asking by pid, not for any child, leaves children waited for elsewhere
// alone.
void ChildWatcher::reap() {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    int status = 0;
    pid_t r = ::waitpid(it->first, &status, WNOHANG);
    if (r == it->first) {
      ExitStatus st;
      if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
      auto handler = std::move(it->second);
      // The entry is removed before its handler runs, so each handler is called at most once.
      it = handlers_.erase(it);
      if (handler) handler(st);
    } else if (r < 0 && errno == ECHILD) {
      // Not (or no longer) our child: report it as gone.
      auto handler = std::move(it->second);
      it = handlers_.erase(it);
      if (handler) handler(ExitStatus{});
    } else {
      ++it;
    }
  }
}

// Zero and negative pids would address whole process groups, so they are refused.
bool sendSignal(pid_t pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

namespace {

// A zombie has ended; only its parent has not collected it yet.
bool isZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the name in parentheses, and the name may itself contain ")", so the last
  // one counts: in "42 (a) b) Z 1" the state is Z.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means that the process exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !isZombie(pid);
}

// An orphan can be adopted by pid 1, so 1 is not accepted as the parent.
bool isParentProcess(pid_t pid) { return pid > 1 && ::getppid() == pid; }

}  // namespace qv::platform
