// QuorvaneLocal: one executable for every process role.

#include <signal.h>

#include <string>
#include <vector>

#include "platform/ProcessTitle.hpp"
#include "platform/System.hpp"
#include "records/QvGlobal.hpp"
#include "startup/Supervisor.hpp"
#include "startup/Worker.hpp"

int main(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "QuorvaneLocal";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qv::platform::initProcessTitle(argc, argv);
  // Writes to a closed pipe or socket report an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Without QUORVANE_PARENT_PID this is the process the user started.
  if (!qv::platform::getEnv(qv::EnvVars::PARENT_PID)) return qv::runSupervisor(argv0, args);
  return qv::runWorker(argv0, args);
}
