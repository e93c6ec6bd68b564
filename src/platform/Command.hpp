#pragma once
// Running a system command to completion and reading what it prints.

#include <string>
#include <vector>

namespace qv::platform {

struct CommandResult {
  int exitCode = -1;   // -1 when the command ended by a signal
  std::string output;  // its standard output
};

// Runs argv[0] (an absolute path; no shell) with the process's environment,
// standard input and error on /dev/null, and waits for it. Throws
// std::runtime_error when it cannot be started.
CommandResult runCommand(const std::vector<std::string>& argv);

// The proxy configuration macOS reports ("scutil --proxy"). Throws
// std::runtime_error when the command cannot be run or fails.
std::string scutilProxyOutput();

}  // namespace qv::platform
