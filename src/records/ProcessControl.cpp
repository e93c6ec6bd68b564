/*
 * Runs the registered steps, then ends the process through the replacement handler or directly.
 */
#include "records/ProcessControl.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace qv {

void ProcessControl::exit(int code) {
  // Emptied before the steps run, so a step that itself calls exit does not start them again.
  auto steps = std::move(beforeExit);
  beforeExit.clear();
  for (auto& step : steps)
    if (step) step();
  if (exitFn) {
    exitFn(code);
    return;
  }
  // _exit flushes no buffers, so this is done by hand.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

bool ProcessControl::hasArg(std::string_view arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

}  // namespace qv
