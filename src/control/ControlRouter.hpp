#pragma once
// The request router of the control interface, the same on its HTTP and
// HTTPS ports: the access rule first, then the request body, then the route.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/AccessKey.hpp"
#include "control/AccessRule.hpp"
#include "control/ControlPeers.hpp"
#include "control/TurnTunnelBinary.hpp"
#include "logging/Catalogue.hpp"
#include "logging/QvLogger.hpp"
#include "net/HttpServer.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelSwitches.hpp"
#include "session/ConnectionStatus.hpp"

namespace qv {

// The records the interface reads and writes.
struct ControlRecords {
  const RunIdentity& identity;
  // A page's key hand-over sets force-local and who asked.
  TunnelSwitches& switches;
  AnalyticsTags& analytics;
  const SessionFacts& facts;
  RepeaterConfig& repeaterConfig;
  const CommandLineProcessor& cmd;
  const QvEnvironment& env;
  const Settings& settings;
  // The access key: the tunnel script shows it masked, "/keyData" hands one
  // over, "/disconnect_app" and a failed hand-over drop it.
  AccessKeyDoor& keys;
  // What "/keyData" answers.
  const ConnectionStatus& status;
};

class ControlRouter {
 public:
  ControlRouter(boost::asio::io_context& io, ControlRecords records, ControlPeers peers, QvLogger& log,
                const QvErrorCatalogue& catalogue, const ControlAccessRule& access, TurnTunnelBinary& relay);

  void handle(const std::shared_ptr<net::HttpExchange>& exchange);

  // GET "/": the idle script until a key is accepted and a repeater
  // connection is open, then the script that describes the tunnel.
  std::string tunnelScript() const;
  std::string idleScript() const;
  // GET "/memory_snapshot".
  nlohmann::ordered_json memorySnapshot() const;
  // Prints the ready line (catalogue 1001, line 4).
  void printReadyLine();
  // The HTTP port, which the ready lines name.
  uint16_t httpPort = 45691;

 private:
  using Exchange = std::shared_ptr<net::HttpExchange>;

  void route(const Exchange& exchange, const AccessVerdict& verdict, const nlohmann::json& body);
  void keyData(const Exchange& exchange, const AccessVerdict& verdict, const nlohmann::json& body);
  void send(const Exchange& exchange, const AccessVerdict& verdict, unsigned status, const char* contentType,
            std::string body, std::function<void()> afterSent = {});

  boost::asio::io_context& io_;
  ControlRecords r_;
  ControlPeers peers_;
  QvLogger& log_;
  const QvErrorCatalogue& catalogue_;
  const ControlAccessRule& access_;
  TurnTunnelBinary& relay_;
};

}  // namespace qv
