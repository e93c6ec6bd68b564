#pragma once
// The running processes of one user, as /proc shows them: the stand-in for a
// process-status listing, read directly so that no command is run and no
// value of ours ends up in another process's arguments.

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  // The arguments (or the title the process gave itself) joined by blanks.
  std::string commandLine;
  // The file the process runs, without the " (deleted)" of a replaced one;
  // empty when it cannot be read.
  std::string executable;
  // Device and inode of that file, when it can be read.
  std::optional<std::pair<dev_t, ino_t>> executableId;
  // The value of the environment variable asked for, when the process has it
  // and its environment can be read.
  std::optional<std::string> environmentValue;
};

// Lists the processes owned by `uid`, reading the environment variable
// `envName` of each. Processes that end while being read are left out. Fails
// only when the process table itself cannot be read. `procRoot` is "/proc"
// except in tests.
boost::system::error_code listProcesses(uid_t uid, const std::string& envName, std::vector<ProcessInfo>& out,
                                        const std::string& procRoot = "/proc");

// Device and inode of a file (following links).
std::optional<std::pair<dev_t, ino_t>> fileId(const std::string& path);

// Replaces, in this process's own initial environment, the value of `name`
// by `value` of the same length, so that /proc/<pid>/environ shows it to the
// user's other processes. False when the variable is not there with a value
// of that length. The variable must not have been set with setenv() before.
bool rewriteInitialEnvironment(const std::string& name, const std::string& value);

}  // namespace qv::platform
