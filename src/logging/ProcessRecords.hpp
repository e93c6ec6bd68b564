#pragma once
// The records every process of the program keeps (supervisor, worker, fork),
// the context that lends them to components, and the fatal-exit routine over
// them. Built in one piece so that nothing is wired half-way.

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "logging/Catalogue.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/QvGlobal.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/Settings.hpp"

namespace qv {

struct ProcessRecords {
  // `cataloguePid` fills the catalogue's start-conflict line; it is this
  // process's id unless a test fixes it.
  explicit ProcessRecords(Settings loaded = {}, long cataloguePid = -1);
  ProcessRecords(const ProcessRecords&) = delete;
  ProcessRecords& operator=(const ProcessRecords&) = delete;

  // The command line this process runs with, and whether it is the main
  // process (no fork id in its environment).
  void identify(std::vector<std::string> args, std::string executablePath);

  boost::asio::io_context io;
  Settings settings;
  QvGlobal global;
  QvEnvironment env{settings};
  RepeaterConfig repeaterConfig;
  CommandLineProcessor cmd;
  QvLogger log;
  ProcessControl process;
  QvErrorCatalogue catalogue;
  Context ctx{io, settings, global, env, repeaterConfig, cmd, log, process};
  QvFatalExit fatal{io, {global, env, cmd, process}, log, catalogue};
};

}  // namespace qv
