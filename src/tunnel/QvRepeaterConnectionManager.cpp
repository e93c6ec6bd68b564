#include "tunnel/QvRepeaterConnectionManager.hpp"

#include "tunnel/QvRepeaterConnection.hpp"

namespace qv {

QvRepeaterConnectionManager::QvRepeaterConnectionManager(boost::asio::io_context& io, RepeaterManagerOptions options,
                                                         TunnelFacts& facts, RepeaterManagerHooks& hooks)
    : repeaterAddress(std::move(options.repeaterAddress)),
      repeaterId(options.repeaterId),
      backupRepeater(options.backupRepeater),
      pingInterval_(options.pingInterval),
      facts_(facts),
      hooks_(hooks),
      pinger_(io) {}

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
  auto conn = hooks_.newConnection(repeaterAddress, backupRepeater);
  std::weak_ptr<QvRepeaterConnectionManager> weak = weak_from_this();
  std::weak_ptr<QvRepeaterConnection> weakConn = conn;
  conn->onopen = [weak, weakConn] {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (!self || !c) return;
    c->onmessage = [weak](std::span<const uint8_t> frame) {
      if (auto m = weak.lock()) m->hooks_.frameReceived(m->repeaterId, frame);
    };
    // Connections over the HTTP fallback are not pinged. The protocol is the
    // one this connection opened on, whatever other connections try meanwhile.
    if (isWebSocket(c->protocol())) self->startPingService();
  };
  // Failures of the connection itself are handled by the connection; a
  // tunnelled connection whose frames were lost on an open connection ends.
  conn->onerror = [weak](const RepeaterConnectionError& e) {
    auto self = weak.lock();
    if (self && e.refLost && e.reason == RepeaterConnectionError::Reason::Write)
      self->hooks_.refSendFailed(self->repeaterId, e.ref, e.code);
  };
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
  nlohmann::ordered_json record;
  record["message"] = "Connection not established after " + std::to_string(MAX_RETRY_COUNT) + " tries";
  record["device"] = repeaterAddress;
  record["errorDetails"] = connection->errorDetails();
  hooks_.connectionGaveUp(std::move(record));
}

void QvRepeaterConnectionManager::startPingService() {
  // Every open of a WebSocket connection lets the pong rule rest until a
  // pong arrives again.
  facts_.lastReceivedPong.reset();
  facts_.lastPingSentTime.reset();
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
  hooks_.pingServiceStopped(repeaterId);
}

void QvRepeaterConnectionManager::schedulePing() {
  pinger_.expires_after(pingInterval_);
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
  auto& state = facts_;
  const auto now = std::chrono::steady_clock::now();
  state.lastPingSentTime = now;
  lastPingSentTime = now;
  // A pong from any repeater satisfies every connection.
  if (state.lastReceivedPong && now - *state.lastReceivedPong > PONG_LIMIT_INTERVALS * pingInterval_) {
    stopPingTimer();
    if (retired_) {
      // A retired connection is not brought back: another one has the work.
      hooks_.retiredConnectionEnded(repeaterId);
      return;
    }
    auto connection = repeaterConnection;
    connection->forceReconnect();
  }
}

void QvRepeaterConnectionManager::retire() {
  if (retired_ || !repeaterConnection) return;
  retired_ = true;
  std::weak_ptr<QvRepeaterConnectionManager> weak = weak_from_this();
  repeaterConnection->ondiscardedclose = [weak] {
    if (auto self = weak.lock()) self->hooks_.retiredConnectionEnded(self->repeaterId);
  };
  repeaterConnection->discardReconnect();
}

bool QvRepeaterConnectionManager::isConnected() const { return repeaterConnection && repeaterConnection->isAlive(); }

void QvRepeaterConnectionManager::repeaterResetProtocol() { hooks_.resetProtocol(); }

void QvRepeaterConnectionManager::closeRepeaterConnection() {
  stopPingService();
  if (!repeaterConnection) return;
  auto connection = std::move(repeaterConnection);
  repeaterConnection = nullptr;
  connection->close();
  connection->removeCallbacks();
}

// ---------------------------------------------------------------- the link

void QvRepeaterConnectionManager::send(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
  if (repeaterConnection) repeaterConnection->write(ref, code, payload);
}

void QvRepeaterConnectionManager::sendData(uint32_t ref, std::span<const uint8_t> chunk) {
  QvRepeaterConnection* rc = repeaterConnection.get();
  if (!rc || rc->trySendNow(ref, CODE_DATA, chunk)) return;
  std::vector<uint8_t> frame = rc->acquireFrameBuffer();
  frame.reserve(HEADER_SIZE + chunk.size());
  frame.resize(HEADER_SIZE);
  writeFrameHeader(frame.data(), ref, CODE_DATA);
  frame.insert(frame.end(), chunk.begin(), chunk.end());
  rc->sendFrame(std::move(frame));
}

// A reader waits while the connection holds the high-water mark, and while
// its transport could only queue a copy of what it reads: the bytes then go
// out with one copy, masked into the outgoing buffer, and the buffer stays
// small enough to stay in the cache.
bool QvRepeaterConnectionManager::hasRoom(size_t highWater) {
  if (!repeaterConnection) return true;
  return repeaterConnection->bufferedAmount() < highWater && repeaterConnection->readyForDirectSend();
}

void QvRepeaterConnectionManager::watchRoom(size_t lowWater) {
  if (!repeaterConnection || drainWatched_.lock() == repeaterConnection) return;
  repeaterConnection->setLowWaterMark(lowWater);
  std::weak_ptr<QvRepeaterConnectionManager> weak = weak_from_this();
  repeaterConnection->ondrain = [weak] {
    if (auto self = weak.lock()) self->hooks_.roomAgain(self->repeaterId);
  };
  drainWatched_ = repeaterConnection;
}

bool QvRepeaterConnectionManager::pauseReading() {
  if (!repeaterConnection) return false;
  repeaterConnection->pauseReading();
  pausedReading_ = repeaterConnection;
  return true;
}

void QvRepeaterConnectionManager::resumeReading() {
  auto connection = pausedReading_.lock();
  pausedReading_.reset();
  if (connection) connection->resumeReading();
}

}  // namespace qv
