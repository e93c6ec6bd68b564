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
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"
#include "records/HostFilters.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/QvGlobal.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelFacts.hpp"
#include "records/TunnelSwitches.hpp"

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
  // Start-up writes it; everything else reads it.
  RunIdentity identity;
  // Config owns them (see there for the other writers).
  TunnelSwitches switches;
  HostFilters hostFilters;
  AnalyticsTags analytics;
  // Written only by the session.
  SessionFacts sessionFacts;
  // Written only by the tunnel.
  TunnelFacts tunnelFacts;
  // Each member written by one part (see there).
  RunProgress progress;
  QvEnvironment env{settings};
  RepeaterConfig repeaterConfig;
  CommandLineProcessor cmd;
  QvLogger log;
  ProcessControl process;
  QvErrorCatalogue catalogue;
  Context ctx{io,       settings, identity,       switches, hostFilters, analytics,
              progress, env,      repeaterConfig, cmd,      log,         process};
  QvFatalExit fatal{io, {identity, progress, env, cmd, process}, log, catalogue};
};

}  // namespace qv
