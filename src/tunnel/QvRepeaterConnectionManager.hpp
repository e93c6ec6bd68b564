#pragma once
// Owns the connection to one repeater for one repeater id: starts it, keeps
// it alive with pings and the pong rule, stops its ping service whenever the
// connection is lost, and reports a repeater that cannot be reached.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class RepeaterPool;
class QvRepeaterConnection;

inline constexpr std::chrono::milliseconds PING_INTERVAL{10000};
// Pongs may stay away this many ping intervals before a ping tick reconnects.
inline constexpr int PONG_LIMIT_INTERVALS = 3;

class QvRepeaterConnectionManager : public std::enable_shared_from_this<QvRepeaterConnectionManager> {
 public:
  QvRepeaterConnectionManager(RepeaterPool& pool, std::string repeaterAddress, size_t repeaterId, bool backupRepeater);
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
  std::function<void()> failureHook;

  // Retires the current connection and starts a new one.
  void setupNewConnection();
  void startPingService();
  // Stops pinging and drops local forwarding's tables of this repeater id.
  void stopPingService();
  bool isConnected() const;
  void setFailureHook(std::function<void()> hook);
  // The next connection created, of any manager, starts with the first protocol.
  void repeaterResetProtocol();
  // Closes the connection for good; the manager keeps its place and id.
  void closeRepeaterConnection();

 private:
  void onConnectionFailure(const std::shared_ptr<QvRepeaterConnection>& connection);
  void schedulePing();
  void pingTick();
  void stopPingTimer();

  RepeaterPool& pool_;
  boost::asio::steady_timer pinger_;
  bool pinging_ = false;
  unsigned pingGeneration_ = 0;
};

}  // namespace qv
