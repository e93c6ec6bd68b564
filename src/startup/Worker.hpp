#pragma once
// Every process other than the supervisor: owns the loop, the process's
// records and its components, and wires them together.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <string>
#include <vector>

#include "config/ArgumentProcessor.hpp"
#include "config/CommandConfigs.hpp"
#include "config/Settings.hpp"
#include "forwarding/QvLocalServer.hpp"
#include "logging/Catalogue.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvRequests.hpp"
#include "logging/QvLogger.hpp"
#include "startup/Context.hpp"
#include "startup/ProcessControl.hpp"
#include "startup/QvEnvironment.hpp"
#include "startup/QvGlobal.hpp"
#include "startup/QvRunner.hpp"
#include "tunnel/RepeaterConfig.hpp"

namespace qv {

class Worker {
 public:
  Worker(std::string argv0, std::vector<std::string> args, Settings settings);
  ~Worker();

  // Runs the worker until the process ends.
  int run();

  Context& context() { return ctx_; }
  QvRunner& runner() { return runner_; }
  QvRequests& requests() { return requests_; }
  ArgumentProcessor& argumentProcessor() { return argumentProcessor_; }
  QvLocalServer& localServer() { return localServer_; }

  // Connects a repeater pool to the worker's parts: its tunnelled
  // connections go to local forwarding. The session calls it for the pool
  // it creates.
  void attachTunnel(RepeaterPool& pool);

 private:
  void wire();
  void listenForSignals();
  void onStopSignal(int sig);
  void onUncaughtException(const std::string& what);

  boost::asio::io_context io_;
  Settings settings_;
  QvGlobal global_;
  QvEnvironment env_;
  RepeaterConfig repeaterConfig_;
  CommandLineProcessor cmd_;
  QvLogger log_;
  ProcessControl process_;
  QvErrorCatalogue catalogue_;
  Context ctx_;
  QvRequests requests_;
  QvFatalExit fatal_;
  ArgumentProcessor argumentProcessor_;
  QvRunner runner_;
  QvLocalServer localServer_;
  boost::asio::signal_set signals_;
  std::string argv0_;
};

int runWorker(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace qv
