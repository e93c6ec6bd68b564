/*
 * Runs a command synchronously: it starts the child with its output on a pipe, reads that to the
 * end, then collects the exit status. The caller's thread is blocked throughout.
 */
#include "platform/Command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/Process.hpp"
#include "platform/System.hpp"

namespace qv::platform {

CommandResult runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no command");
  SpawnOptions options;
  options.path = argv[0];
  options.argv = argv;
  options.env = environmentEntries();
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Null;
  SpawnedProcess child;
  if (auto ec = spawnProcess(options, child)) throw std::runtime_error(argv[0] + ": " + ec.message());

  CommandResult result;
  char buffer[4096];
  // Reading comes before waiting: a child that fills the pipe would block on its write and never
  // end if nobody read.
  for (;;) {
    ssize_t n = ::read(child.stdoutFd, buffer, sizeof(buffer));
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(child.stdoutFd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string scutilProxyOutput() {
  // A command ended by a signal has code -1, so it throws here as well.
  auto r = runCommand({"/usr/sbin/scutil", "--proxy"});
  if (r.exitCode != 0) throw std::runtime_error("scutil --proxy failed with code " + std::to_string(r.exitCode));
  return r.output;
}

}  // namespace qv::platform
