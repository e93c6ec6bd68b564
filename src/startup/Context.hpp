#pragma once
// What every component of a worker gets: its loop and the process's records.
// The Worker owns all of them and outlives every component.

#include <boost/asio/io_context.hpp>

#include "config/CommandConfigs.hpp"
#include "config/Settings.hpp"
#include "logging/QvLogger.hpp"
#include "startup/ProcessControl.hpp"
#include "startup/QvEnvironment.hpp"
#include "startup/QvGlobal.hpp"
#include "tunnel/RepeaterConfig.hpp"

namespace qv {

class QvFatalExit;
class QvErrorCatalogue;
class QvRequests;
class QvEvents;
class QvProxySetup;

struct Context {
  boost::asio::io_context& io;
  Settings& settings;
  QvGlobal& global;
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
