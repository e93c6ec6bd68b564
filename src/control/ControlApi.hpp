#pragma once
// The local control interface: the service's web pages and its desktop app
// find the running client on ports 45691 (HTTP) and 45690 (HTTPS), load the
// script that describes the tunnel, hand over a key, disconnect it, and
// start or stop the port relay. Starting it is a step of the worker's start
// sequence, which goes on once the interface listens.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/AccessRule.hpp"
#include "control/ControlPeers.hpp"
#include "control/ControlRouter.hpp"
#include "control/TurnTunnelBinary.hpp"
#include "logging/Catalogue.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/HttpServer.hpp"
#include "platform/PortOwner.hpp"

namespace qv {

struct ControlOptions {
  uint16_t httpPort = 45691;
  uint16_t httpsPort = 45690;
  // The PEM files of the HTTPS identity; without both, no HTTPS port.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
  // The self-check of the HTTP port follows its start this much later.
  std::chrono::milliseconds pingDelay{3000};
  // The port relay's timers and limit.
  std::chrono::milliseconds relayIdleCheckInterval{5000};
  size_t relayQueueLimit = 4u << 20;
};

class ControlApi : private OwnAddresses {
 public:
  using ReadyCallback = std::function<void()>;
  using Continuation = std::function<void(ReadyCallback ready)>;

  static constexpr uint16_t CONTROL_API_HTTPS_PORT = 45690;
  static constexpr uint16_t CONTROL_API_HTTP_PORT = 45691;

  // The interface reads and writes its records, calls its peers, prints
  // catalogue lines and ends the process through the fatal-exit routine
  // when its ports are taken.
  ControlApi(boost::asio::io_context& io, ControlOptions options, ControlRecords records, ControlPeers peers,
             QvLogger& log, QvFatalExit& fatal, const QvErrorCatalogue& catalogue);
  ~ControlApi();
  ControlApi(const ControlApi&) = delete;
  ControlApi& operator=(const ControlApi&) = delete;

  // Starts the interface and calls `continuation` with the ready callback:
  // at once in identifier-only mode, once the HTTPS port (the HTTP port
  // without an HTTPS identity) listens otherwise, never in app mode; or ends
  // the process when a port is taken.
  void startControlAPI(Continuation continuation);
  // Closes both servers together with their open connections (each only
  // when it listens); nothing starts them again.
  void releasePorts();

  TurnTunnelBinary& turnTunnelBinary() { return relay_; }
  ControlRouter& controlAPI() { return router_; }
  bool httpListening() const { return http_ && http_->listening(); }
  bool httpsListening() const { return https_ && https_->listening(); }

 private:
  void afterHttpOwnerCheck(const Continuation& continuation);
  void listen(const Continuation& continuation);
  void onHttpsListening(const Continuation& continuation);
  void portClashReport(uint16_t port, const std::optional<platform::PortOwner>& owner);
  ReadyCallback readyCallback();
  // This machine's addresses while the servers listen on every interface.
  std::vector<std::string> ownAddresses() const override;

  boost::asio::io_context& io_;
  ControlOptions options_;
  ControlRecords r_;
  ControlPeers peers_;
  QvLogger& log_;
  QvFatalExit& fatal_;
  const QvErrorCatalogue& catalogue_;
  ControlAccessRule access_;
  TurnTunnelBinary relay_;
  ControlRouter router_;
  std::shared_ptr<boost::asio::ssl::context> identity_;
  std::unique_ptr<net::HttpServer> http_;
  std::unique_ptr<net::HttpServer> https_;
  boost::asio::steady_timer pingTimer_;
};

}  // namespace qv
