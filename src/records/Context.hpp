#pragma once
// What lends a process's records: its loop, the records themselves and the
// few services built over them. The Worker owns all of them and outlives
// every component. Only the places that truly need many records take the
// whole Context (the Worker and the start sequence); every other component
// is given its loop, its options, the logger and the one hook interface it
// calls.
//
// One thread per loop: each process runs every component on the one thread
// that runs this loop, so the records are read and written without locks and
// there are no strands. Work that has to run elsewhere (PAC evaluation with
// its DNS look-ups, blocking file work) gets copies of what it needs, posts
// its result back to the loop, and touches no record while it runs.
//
// The services are declared here only by name: their headers live in the
// layers above (logging, netenv), and whoever uses one includes it there.

#include <boost/asio/io_context.hpp>

#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/HostFilters.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/QvGlobal.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"
#include "records/Settings.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv {

class QvLogger;
class QvFatalExit;
class QvErrorCatalogue;
class QvRequests;
class QvEvents;
class QvProxySetup;

struct Context {
  boost::asio::io_context& io;
  Settings& settings;
  // The start sequence writes the run's identity and config's switches and
  // filters; the components the Worker builds get only `const&`s of them.
  RunIdentity& identity;
  TunnelSwitches& switches;
  HostFilters& hostFilters;
  AnalyticsTags& analytics;
  // The runner marks the start-up complete.
  RunProgress& progress;
  QvEnvironment& env;
  RepeaterConfig& repeaterConfig;
  CommandLineProcessor& cmd;
  QvLogger& log;
  ProcessControl& process;
  // Services every component may use; set once the owner has built them.
  QvFatalExit* fatal = nullptr;
  QvErrorCatalogue* catalogue = nullptr;
  // The process's own HTTP(S) requests (service, events).
  QvRequests* requests = nullptr;
  // Events and log records to the service's event service.
  QvEvents* events = nullptr;
  // The route of the process's own traffic through the user's proxy, the
  // PAC lookups and the extra certificate authorities.
  QvProxySetup* proxySetup = nullptr;
};

}  // namespace qv
