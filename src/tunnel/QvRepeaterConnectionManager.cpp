#include "tunnel/QvRepeaterConnectionManager.hpp"

#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace qv {

QvRepeaterConnectionManager::QvRepeaterConnectionManager(RepeaterPool& pool, std::string address, size_t id,
                                                         bool backup)
    : repeaterAddress(std::move(address)), repeaterId(id), backupRepeater(backup), pool_(pool), pinger_(pool.ctx.io) {}

QvRepeaterConnectionManager::~QvRepeaterConnectionManager() {
  if (repeaterConnection) {
    repeaterConnection->removeCallbacks();
    repeaterConnection->close();
  }
}

void QvRepeaterConnectionManager::setupNewConnection() {
  stopPingService();
  if (repeaterConnection) {
    repeaterConnection->close();
    repeaterConnection->removeCallbacks();
  }
  auto conn = std::make_shared<QvRepeaterConnection>(pool_, repeaterAddress, backupRepeater);
  std::weak_ptr<QvRepeaterConnectionManager> weak = weak_from_this();
  std::weak_ptr<QvRepeaterConnection> weakConn = conn;
  conn->onopen = [weak, weakConn] {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (!self || !c) return;
    c->onmessage = [weak](std::span<const uint8_t> frame) {
      if (auto m = weak.lock()) m->pool_.gotTerminalData(m->repeaterId, frame);
    };
    // Connections over the HTTP fallback are not pinged.
    const auto& protocol = self->pool_.ctx.repeaterConfig.repeaterProtocol;
    if (protocol == "wss" || protocol == "ws") self->startPingService();
  };
  conn->onerror = [](const RepeaterConnectionError&) {};
  conn->onreconnect = [weak] {
    if (auto self = weak.lock()) self->stopPingService();
  };
  conn->onfailure = [weak, weakConn] {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (self && c) self->onConnectionFailure(c);
  };
  repeaterConnection = conn;
  conn->connect();
}

void QvRepeaterConnectionManager::onConnectionFailure(const std::shared_ptr<QvRepeaterConnection>& connection) {
  connection->close();
  stopPingService();
  if (pool_.hooks.telemetry.postLogsToMurlox) {
    nlohmann::ordered_json record;
    record["message"] = "Connection not established after " + std::to_string(MAX_RETRY_COUNT) + " tries";
    record["device"] = repeaterAddress;
    record["errorDetails"] = connection->errorDetails();
    pool_.hooks.telemetry.postLogsToMurlox(std::move(record), "analytics_log", "zazavaRezivu-notConnected", true);
  }
  if (failureHook) failureHook();
}

void QvRepeaterConnectionManager::startPingService() {
  // Every open of a WebSocket connection lets the pong rule rest until a
  // pong arrives again.
  pool_.ctx.global.state.lastReceivedPong.reset();
  pool_.ctx.global.state.lastPingSentTime.reset();
  stopPingTimer();
  pinging_ = true;
  schedulePing();
}

void QvRepeaterConnectionManager::stopPingTimer() {
  pinging_ = false;
  ++pingGeneration_;
  pinger_.cancel();
}

void QvRepeaterConnectionManager::stopPingService() {
  stopPingTimer();
  if (pool_.hooks.forwarding.dropRepeaterId) pool_.hooks.forwarding.dropRepeaterId(repeaterId);
}

void QvRepeaterConnectionManager::schedulePing() {
  pinger_.expires_after(pool_.pingInterval);
  std::weak_ptr<QvRepeaterConnectionManager> weak = weak_from_this();
  const unsigned generation = pingGeneration_;
  pinger_.async_wait([weak, generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->pinging_ || self->pingGeneration_ != generation) return;
    self->pingTick();
    if (self->pinging_ && self->pingGeneration_ == generation) self->schedulePing();
  });
}

void QvRepeaterConnectionManager::pingTick() {
  if (!repeaterConnection) {
    stopPingTimer();
    return;
  }
  repeaterConnection->write(REF_PING, CODE_PING);
  auto& state = pool_.ctx.global.state;
  const auto now = std::chrono::steady_clock::now();
  state.lastPingSentTime = now;
  lastPingSentTime = now;
  // A pong from any repeater satisfies every connection.
  if (state.lastReceivedPong && now - *state.lastReceivedPong > PONG_LIMIT_INTERVALS * pool_.pingInterval) {
    stopPingTimer();
    auto connection = repeaterConnection;
    connection->forceReconnect();
  }
}

bool QvRepeaterConnectionManager::isConnected() const { return repeaterConnection && repeaterConnection->isAlive(); }

void QvRepeaterConnectionManager::setFailureHook(std::function<void()> hook) {
  if (hook) failureHook = std::move(hook);
}

void QvRepeaterConnectionManager::repeaterResetProtocol() {
  pool_.ctx.repeaterConfig.protocolId = 0;
  pool_.ctx.repeaterConfig.repeaterProtocol = "wss";
}

void QvRepeaterConnectionManager::closeRepeaterConnection() {
  stopPingService();
  if (!repeaterConnection) return;
  auto connection = std::move(repeaterConnection);
  repeaterConnection = nullptr;
  connection->close();
  connection->removeCallbacks();
}

}  // namespace qv
