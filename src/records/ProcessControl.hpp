#pragma once
// The process's own arguments and its one way out.

#include <functional>
#include <string>
#include <vector>

namespace qv {

class ProcessControl {
 public:
  // Process arguments without the executable path.
  std::vector<std::string> args;
  std::string executablePath;

  // Ends the process with the code. Output is written unbuffered, so nothing
  // is lost; pending work of the loop is abandoned. Tests replace `exitFn`.
  void exit(int code);
  std::function<void(int)> exitFn;
  // Run once, in order, right before the process ends through `exit`.
  std::vector<std::function<void()>> beforeExit;

  bool hasArg(std::string_view arg) const;
};

}  // namespace qv
