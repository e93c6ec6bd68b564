#pragma once
// The repeater pool: the managers of one process, the repeater signals, and
// the calls the tunnel makes into the parts around it. The session
// (QvConnectionManager) owns one pool per process and builds it with its
// peers (`TunnelPeers`: the session, the routes, telemetry, the dashboard's
// URL fetches) and local forwarding (`TunnelledStreams`), which it hands
// each manager as its `RepeaterLink`.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "logging/QvLogger.hpp"
#include "net/HttpClient.hpp"
#include "net/MessageChannel.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelFacts.hpp"
#include "records/TunnelSwitches.hpp"
#include "tunnel/LatestProtocol.hpp"
#include "tunnel/QvConnectionManagerUtils.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterUrl.hpp"
#include "tunnel/TunnelPeers.hpp"
#include "tunnel/TunnelledStreams.hpp"

namespace qv {

class QvLogger;

// The pool's timers; settings may shorten them.
struct RepeaterPoolOptions {
  std::chrono::milliseconds pingInterval = PING_INTERVAL;
  std::chrono::milliseconds reconnectInterval = RECONNECT_INTERVAL;

  static RepeaterPoolOptions from(const Settings& settings);
};

class RepeaterPool : private RepeaterConnectionHooks, private RepeaterManagerHooks {
 public:
  // The pool reads the connection settings (protocol order, the URL's
  // parts) and reads and writes the state record (ping and pong times, the
  // URL's parts, the host announcement); its connections read the access
  // key's credential. Every tunnelled connection's frame goes to `streams`;
  // the rest of its calls go to `peers`. Both outlive the pool.
  RepeaterPool(boost::asio::io_context& io, RepeaterPoolOptions options, const RepeaterConfig& config,
               const AccessKey& key, const RunIdentity& identity, const TunnelSwitches& switches,
               const SessionFacts& facts, TunnelFacts& tunnelFacts, QvLogger& log, TunnelledStreams& streams,
               TunnelPeers peers);
  ~RepeaterPool();
  RepeaterPool(const RepeaterPool&) = delete;
  RepeaterPool& operator=(const RepeaterPool&) = delete;

  // The managers; the index is the repeater id. Only emptied as a whole.
  std::vector<std::shared_ptr<QvRepeaterConnectionManager>> repeaterConnections;
  // Repeater host -> {"disconnects": remote closes}.
  nlohmann::ordered_json repeatersHealth = nlohmann::ordered_json::object();
  // Reset requests already served: the JSON text of each reset signal's
  // messageId ("undefined" when it has none) and of each tunnel id for which
  // the session asked.
  std::set<std::string> resetConnectionPerformedSet;

  QvConnectionManagerUtils utils;

  // Opens the byte stream of every repeater connection: the process's
  // tunnel route (`RepeaterRoutes::openTunnel`, through the user's proxy or PAC
  // file once one is installed) as it stands at each attempt; directly
  // without one.
  net::StreamOpener connectTcp;
  // Opens the byte stream of the HTTP fallback's requests: the process's
  // request route (`RepeaterRoutes::openStream`) as it stands; directly
  // without one.
  net::StreamOpener connectHttp;
  // Creates the transport of one attempt: a WebSocket for "wss"/"ws", the
  // HTTP fallback for "https"/"http".
  std::function<std::shared_ptr<net::MessageChannel>(const RepeaterUrl& url)> makeTransport;

  // Timers; settings may shorten the ping interval (the pong limit is three
  // intervals).
  std::chrono::milliseconds pingInterval;
  std::chrono::milliseconds reconnectInterval;

  boost::asio::io_context& io() { return io_; }
  QvLogger& log() { return log_; }

  // A connection to a repeater with the pool's records, logger and hooks;
  // not yet connecting.
  std::shared_ptr<QvRepeaterConnection> makeConnection(const std::string& repeaterHost, bool backup);
  // A manager with the next repeater id (not yet appended to the list).
  std::shared_ptr<QvRepeaterConnectionManager> makeManager(const std::string& repeaterAddress, bool backup);

  // The protocol of the latest attempt of any connection, where new
  // connections start. Connections report their attempts to it; the session
  // reads it once every repeater has opened and restarts the order with
  // each allocation.
  LatestProtocol& latestProtocol() { return latestProtocol_; }
  const LatestProtocol& latestProtocol() const { return latestProtocol_; }

  // Any manager's connection is open.
  bool isConnected() const;
  // The manager with that repeater id, or null.
  QvRepeaterConnectionManager* manager(size_t repeaterId) const;

  // Every frame a manager's connection receives: repeater signals are
  // handled here, everything else goes to local forwarding.
  void gotTerminalData(size_t repeaterId, std::span<const uint8_t> frame);

  // Local forwarding tells of tunnelled connections of a repeater id that
  // ended: a retired manager's connection closes once the last has.
  void tunnelledConnectionsEnded(size_t repeaterId);
  // Managers in the list (a retired one leaves its place empty).
  size_t managerCount() const;

  // The TLS client context of repeater connections: the process's one
  // context (so certificates added to it count here too), or one of the
  // pool's own without it.
  std::shared_ptr<boost::asio::ssl::context> tlsContext();

 private:
  // What connections and managers call.
  std::shared_ptr<net::MessageChannel> openTransport(const RepeaterUrl& url) override;
  void repeaterOpened() override;
  bool countDisconnect(const std::string& repeaterHost) override;
  void repeaterDisconnected() override;
  void retriesUsedUp(nlohmann::ordered_json event) override;
  std::shared_ptr<QvRepeaterConnection> newConnection(const std::string& repeaterHost, bool backup) override;
  void frameReceived(size_t repeaterId, std::span<const uint8_t> frame) override;
  void pingServiceStopped(size_t repeaterId) override;
  void connectionGaveUp(nlohmann::ordered_json record) override;
  void resetProtocol() override;
  void refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) override;
  void retiredConnectionEnded(size_t repeaterId) override;
  void roomAgain(size_t repeaterId) override { streams_.roomAgain(repeaterId); }
  void streamsEnded(size_t repeaterId) override { tunnelledConnectionsEnded(repeaterId); }

  // A retired manager whose connection's tunnelled connections have all
  // ended closes it and leaves the list.
  void closeRetiredWhenIdle(size_t repeaterId);
  void releaseRetired(size_t repeaterId);
  QvRepeaterConnectionManager* retiredManager(size_t repeaterId) const;

  void onPong(QvRepeaterConnectionManager& m);
  void onReconnectSignal(QvRepeaterConnectionManager& m);
  void onBackupPing();
  void onDong();
  void onCloseSignal(QvRepeaterConnectionManager& m, uint32_t target, std::span<const uint8_t> text);
  void onResetSignal(std::span<const uint8_t> text);
  void onSocketRefInfo(QvRepeaterConnectionManager& m, std::span<const uint8_t> text);
  void onUrlFetchAnswer(std::span<const uint8_t> text);
  void logParseError(const std::string& error, const std::string& text);

  boost::asio::io_context& io_;
  const RepeaterConfig& config_;
  const AccessKey& key_;
  const RunIdentity& identity_;
  const TunnelSwitches& switches_;
  const SessionFacts& facts_;
  // The pool and its managers are the one writer of the ping and pong times.
  TunnelFacts& tunnelFacts_;
  QvLogger& log_;
  TunnelledStreams& streams_;
  TunnelPeers peers_;
  LatestProtocol latestProtocol_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
