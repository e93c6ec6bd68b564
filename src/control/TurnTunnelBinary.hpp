#pragma once
// The port relay: a service page asks for a local TCP port to be carried
// over one WebSocket. The relay listens on the port and opens a WebSocket to
// the address the page names; every local program that connects talks,
// through it, to whatever the service has on the other end. One relay per
// port; a relay whose WebSocket the peer closes opens a new one, and one
// that carried nothing for its time-out stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "control/RelayLink.hpp"
#include "logging/QvLogger.hpp"
#include "net/AcceptLoop.hpp"
#include "net/TlsClient.hpp"
#include "net/WebSocketClient.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

// The start options of a relay (the body of the page's request).
struct RelayStart {
  std::string wsPath;
  uint16_t port = 0;
  std::chrono::milliseconds timeout{30000};
};

// Nothing when the body names no usable WebSocket address or port. A
// missing, 0 or empty time-out is 30 s.
std::optional<RelayStart> parseRelayStart(const nlohmann::json& body);
// The WebSocket client options for a "ws://" or "wss://" address.
std::optional<net::WebSocketClientOptions> relayWebSocketOptions(const std::string& wsPath);

struct TurnTunnelOptions {
  std::chrono::milliseconds idleCheckInterval{5000};
  std::chrono::milliseconds restartDelay{500};
  size_t queueLimit = 4u << 20;
};

// A relay's port: the listening socket, kept across the relay's restarts,
// and the relay's current WebSocket.
class RelayListener : public std::enable_shared_from_this<RelayListener> {
 public:
  RelayListener(boost::asio::io_context& io, uint16_t port);
  boost::system::error_code listen(const std::string& host);
  bool listening() const { return acceptor_.isOpen(); }
  // Connections that arrive while the port has no WebSocket are closed.
  void setCurrent(std::shared_ptr<RelayLink> link) { current_ = std::move(link); }
  const std::shared_ptr<RelayLink>& current() const { return current_; }
  void close();

 private:
  net::AcceptLoop acceptor_;
  uint16_t port_;
  std::shared_ptr<RelayLink> current_;
};

class TurnTunnelBinary : private RelayLinkHooks {
 public:
  // The relays' ports listen on the address the command configuration
  // names (serverHostFor); "wss://" WebSockets take the process's TLS
  // client settings.
  TurnTunnelBinary(boost::asio::io_context& io, TurnTunnelOptions options, const CommandConfigs& configs,
                   net::TlsClientSettings& tls, QvLogger& log);
  ~TurnTunnelBinary();
  TurnTunnelBinary(const TurnTunnelBinary&) = delete;
  TurnTunnelBinary& operator=(const TurnTunnelBinary&) = delete;

  // Starts a relay, or replaces the relay of the same port; an unusable
  // body starts nothing.
  void start(const nlohmann::json& options);
  // Stops the relay of one port; its port keeps listening.
  void stopByPort(uint16_t port);
  // Stops every relay; with force the ports close as well and are forgotten.
  void stop(bool force);

  size_t portCount() const { return table_.size(); }
  const RelayListener* listenerOf(uint16_t port) const;

 private:
  // What its links ask of it.
  void restart(const nlohmann::json& request) override { start(request); }
  void idle(uint16_t port) override { stopByPort(port); }
  std::chrono::steady_clock::time_point lastActivity() const override { return lastActivity_; }
  void noteActivity() override { lastActivity_ = std::chrono::steady_clock::now(); }

  boost::asio::io_context& io_;
  TurnTunnelOptions options_;
  const CommandConfigs& configs_;
  net::TlsClientSettings& tls_;
  QvLogger& log_;
  std::map<uint16_t, std::shared_ptr<RelayListener>> table_;
  // The last chunk any relay read (or the last start).
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

}  // namespace qv
