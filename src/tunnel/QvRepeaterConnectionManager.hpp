#pragma once
// Owns the connection to one repeater for one repeater id: starts it, keeps
// it alive with pings and the pong rule, stops its ping service whenever the
// connection is lost, and reports a repeater that cannot be reached.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "records/TunnelFacts.hpp"
#include "tunnel/TunnelledStreams.hpp"

namespace qv {

class QvRepeaterConnection;

inline constexpr std::chrono::milliseconds PING_INTERVAL{10000};
// Pongs may stay away this many ping intervals before a ping tick reconnects.
inline constexpr int PONG_LIMIT_INTERVALS = 3;

// What one manager is: its repeater, its repeater id, whether that is a
// backup repeater, and its ping interval (the pong limit is three intervals).
struct RepeaterManagerOptions {
  std::string repeaterAddress;
  size_t repeaterId = 0;
  bool backupRepeater = false;
  std::chrono::milliseconds pingInterval = PING_INTERVAL;
};

// The calls a manager makes into the parts around it (the repeater pool
// provides them).
class RepeaterManagerHooks {
 public:
  // A new connection to the repeater, not yet connecting.
  virtual std::shared_ptr<QvRepeaterConnection> newConnection(const std::string& repeaterHost, bool backup) = 0;
  // Every frame the manager's connection receives (valid during the call).
  virtual void frameReceived(size_t repeaterId, std::span<const uint8_t> frame) = 0;
  // The ping service stopped: local forwarding forgets this repeater id's tables.
  virtual void pingServiceStopped(size_t repeaterId) = 0;
  // The connection used up its retries: the log record that tells the
  // service, then the session hears of it.
  virtual void connectionGaveUp(nlohmann::ordered_json record) = 0;
  // The next connection created, of any manager, starts with the first protocol.
  virtual void resetProtocol() = 0;
  // Frames of a tunnelled connection were lost while the repeater connection
  // stays open: that tunnelled connection cannot go on.
  virtual void refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) = 0;
  // A retired manager's connection ended, or the pong rule gave up on it:
  // the manager can go.
  virtual void retiredConnectionEnded(size_t repeaterId) = 0;
  // Through the manager's link: local forwarding hears that the connection's
  // queue drained, and tells that tunnelled connections of the id ended.
  virtual void roomAgain(size_t repeaterId) = 0;
  virtual void streamsEnded(size_t repeaterId) = 0;

 protected:
  ~RepeaterManagerHooks() = default;
};

// Local forwarding reaches the repeater only through the manager's link
// (`RepeaterLink`): frames go out on whatever connection is current.
class QvRepeaterConnectionManager : public std::enable_shared_from_this<QvRepeaterConnectionManager>,
                                    public RepeaterLink {
 public:
  // `facts` holds the process-wide ping and pong times that every manager
  // shares.
  QvRepeaterConnectionManager(boost::asio::io_context& io, RepeaterManagerOptions options, TunnelFacts& facts,
                              RepeaterManagerHooks& hooks);
  ~QvRepeaterConnectionManager();
  QvRepeaterConnectionManager(const QvRepeaterConnectionManager&) = delete;
  QvRepeaterConnectionManager& operator=(const QvRepeaterConnectionManager&) = delete;

  const std::string repeaterAddress;
  const size_t repeaterId;
  const bool backupRepeater;
  // The current connection; null once closed for good.
  std::shared_ptr<QvRepeaterConnection> repeaterConnection;
  // When this manager last sent a ping; unset until its first.
  std::optional<std::chrono::steady_clock::time_point> lastPingSentTime;

  // Retires the current connection and starts a new one.
  void setupNewConnection();
  void startPingService();
  // Stops pinging and drops local forwarding's tables of this repeater id.
  void stopPingService();
  bool isConnected() const;
  // The next connection created, of any manager, starts with the first protocol.
  void repeaterResetProtocol();
  // Closes the connection for good; the manager keeps its place and id.
  void closeRepeaterConnection();
  // Another manager took over new work (a reconnect signal): the connection
  // stays open for the tunnelled connections already on it, without
  // reconnecting, until it is closed or ends.
  void retire();
  bool retired() const { return retired_; }

  // The link local forwarding holds.
  bool isOpen() const override { return isConnected(); }
  void send(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) override;
  void sendData(uint32_t ref, std::span<const uint8_t> chunk) override;
  bool hasRoom(size_t highWater) override;
  void watchRoom(size_t lowWater) override;
  bool pauseReading() override;
  bool readingPaused() const override { return !pausedReading_.expired(); }
  void resumeReading() override;
  void streamsEnded() override { hooks_.streamsEnded(repeaterId); }
  std::weak_ptr<RepeaterLink> weakLink() override { return weak_from_this(); }

 private:
  void onConnectionFailure(const std::shared_ptr<QvRepeaterConnection>& connection);
  void schedulePing();
  void pingTick();
  void stopPingTimer();

  const std::chrono::milliseconds pingInterval_;
  TunnelFacts& facts_;
  RepeaterManagerHooks& hooks_;
  boost::asio::steady_timer pinger_;
  bool pinging_ = false;
  unsigned pingGeneration_ = 0;
  bool retired_ = false;
  // The connection whose drain local forwarding watches, and the one whose
  // reading it paused.
  std::weak_ptr<QvRepeaterConnection> drainWatched_;
  std::weak_ptr<QvRepeaterConnection> pausedReading_;
};

}  // namespace qv
