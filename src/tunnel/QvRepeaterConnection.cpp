/*
 * Keeps a link to one repeater going across transport failures and protocol changes. connect opens
 * a transport and turns its events into state changes and owner callbacks, with moveTo refusing
 * moves that the state does not allow. An error starts the timed retry loop, while a close by the
 * repeater reconnects without waiting for a tick. Both routes pass through cleanupTransport, which
 * waits until the old transport is closing or closed before connect runs again.
 */
#include "tunnel/QvRepeaterConnection.hpp"

#include <algorithm>

#include "logging/QvLogger.hpp"
#include "net/ConnectErrors.hpp"
#include "net/UrlText.hpp"
#include "records/RunIdentity.hpp"
#include "records/TunnelSwitches.hpp"
#include "tunnel/HostAnnouncement.hpp"

namespace qv {

namespace {
// The first check also waits this long, so a reconnect starts no sooner than 100 ms after the old
// transport is told to close.
constexpr std::chrono::milliseconds CLEANUP_CHECK_INTERVAL{100};
// An open connection that lasted this long and had needed a few retries
// starts over with the first protocol when the repeater closes it.
constexpr std::chrono::minutes PROTOCOL_RESET_AFTER{10};
constexpr int PROTOCOL_RESET_MIN_RETRIES = 3;
}  // namespace

QvRepeaterConnection::QvRepeaterConnection(boost::asio::io_context& io, RepeaterConnectionOptions options,
                                           const RepeaterConfig& config, LatestProtocol& latest, const AccessKey& key,
                                           const RunIdentity& identity, const TunnelSwitches& switches,
                                           const SessionFacts& facts, QvLogger& log, RepeaterConnectionHooks& hooks)
    : options_(std::move(options)),
      config_(config),
      latest_(latest),
      key_(key),
      identity_(identity),
      switches_(switches),
      facts_(facts),
      log_(log),
      hooks_(hooks),
      protocolIndex_(latest.index()),
      protocol_(config.protocolAt(protocolIndex_)),
      retryTimer_(io),
      lastOpen_(std::chrono::steady_clock::now()),
      cleanupTimer_(io) {}

QvRepeaterConnection::~QvRepeaterConnection() {
  // The handlers go first, so closing the transport cannot call back into a connection that is
  // being destroyed.
  if (transport_) {
    transport_->setHandlers({});
    transport_->close();
  }
}

template <class F, class... A>
void QvRepeaterConnection::raise(F& callback, A&&... args) {
  if (callbacksRemoved_ || !callback) return;
  // Counts callbacks that are running, nested ones included. If one calls removeCallbacks, its
  // std::function must survive until it returns: the count drops from 1 to 0 below, and only then
  // are the members cleared.
  ++dispatching_;
  callback(std::forward<A>(args)...);
  if (--dispatching_ == 0 && callbacksRemoved_) clearCallbacks();
}

void QvRepeaterConnection::removeCallbacks() {
  callbacksRemoved_ = true;
  if (dispatching_ > 0) return;  // cleared once the running callback returns
  clearCallbacks();
}

void QvRepeaterConnection::clearCallbacks() {
  onopen = nullptr;
  onmessage = nullptr;
  onreconnect = nullptr;
  onerror = nullptr;
  onfailure = nullptr;
  ondrain = nullptr;
  ondiscardedclose = nullptr;
}

void QvRepeaterConnection::setProtocolIndex(size_t index) {
  protocolIndex_ = index;
  protocol_ = config_.protocolAt(index);
}

// The full table of allowed moves. Closed has no way out and Idle is never re-entered; Closing
// leads only to Closed, so a late retry or event cannot reopen a connection being closed.
bool QvRepeaterConnection::canMove(State from, State to) {
  switch (to) {
    case State::Idle:
      return false;
    case State::Connecting:
      return from == State::Idle || from == State::Reopening;
    case State::Open:
    case State::AttemptFailed:
      return from == State::Connecting;
    case State::Severed:
      return from == State::Open;
    case State::GaveUp:
      return from == State::AttemptFailed || from == State::Severed;
    case State::Reopening:
      return from == State::Connecting || from == State::Open || from == State::AttemptFailed ||
             from == State::Severed || from == State::GaveUp || from == State::Discarded;
    case State::Discarded:
      return from == State::Connecting || from == State::Open || from == State::AttemptFailed ||
             from == State::Severed || from == State::GaveUp;
    case State::Closing:
      return from != State::Idle && from != State::Closing && from != State::Closed;
    case State::Closed:
      return from == State::Idle || from == State::Closing;
  }
  return false;
}

bool QvRepeaterConnection::moveTo(State next) {
  if (!canMove(state_, next)) return false;
  state_ = next;
  return true;
}

bool QvRepeaterConnection::attendsTransport() const {
  return state_ == State::Connecting || state_ == State::Open || state_ == State::AttemptFailed ||
         state_ == State::Severed;
}

// Asks the transport and not state_, so a discarded connection whose transport is still open can
// go on writing.
bool QvRepeaterConnection::isAlive() const { return transport_ && transport_->isOpen(); }

std::string QvRepeaterConnection::logSuffix() const {
  return options_.repeaterHost + " with protocol " + std::string(protocolName()) + " and LTI ID " +
         net::jsonValueText(facts_.ltiId);
}

void QvRepeaterConnection::logConn(std::string_view text) const {
  auto& log = log_;
  if (!log.extraVerboseOn()) return;
  std::string line(text);
  line += logSuffix();
  log.print(QvLogLevel::Other, line);
}

// Starts an attempt, from Idle or Reopening only. startCount becomes retryCount_ when the
// transport opens: 0 for a forced reconnect, 2 for the loop's second retry counted from 0.
void QvRepeaterConnection::connect(int startCount) {
  if (!moveTo(State::Connecting)) return;
  attemptStartCount_ = startCount;
  // The order may have changed since the index was set (an allocation, or
  // WebSockets found to work): the attempt takes the protocol at the index now.
  setProtocolIndex(protocolIndex_);
  latest_.attempted(protocolIndex_, protocol_);

  RepeaterUrl url =
      buildRepeaterUrl(protocol_, options_.repeaterHost, config_, key_.credential(), identity_, facts_, isReconnect_);
  transport_ = hooks_.openTransport(url);
  logConn("[REPEATER_CONNECTION] Resetting reconnect flag for host ");

  // This object holds the transport, which holds the handlers; strong references in them would
  // form a cycle and keep both alive.
  std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
  net::MessageChannel::Handlers h;
  h.onopen = [weak] {
    if (auto self = weak.lock()) self->onTransportOpen();
  };
  h.onmessage = [weak](std::span<const uint8_t> frame) {
    if (auto self = weak.lock()) self->onTransportMessage(frame);
  };
  h.onerror = [weak](const net::ChannelError& e) {
    if (auto self = weak.lock()) self->onTransportError(e);
  };
  h.onclose = [weak](int) {
    if (auto self = weak.lock()) self->onTransportClose();
  };
  h.onsenderror = [weak](std::span<const uint8_t> frame, const net::ChannelError& e) {
    if (auto self = weak.lock()) self->onTransportSendError(frame, e);
  };
  h.ondrain = [weak] {
    if (auto self = weak.lock()) self->raise(self->ondrain);
  };
  // Handlers, low-water mark and read pause are set before the start, so that no event is missed
  // and limits set earlier, with or without a transport, carry over to this one.
  transport_->setHandlers(std::move(h));
  transport_->setLowWaterMark(lowWater_);
  transport_->setReadPaused(readPaused_);
  transport_->start();
}

void QvRepeaterConnection::onTransportOpen() {
  if (!moveTo(State::Open)) return;
  isReconnect_ = true;
  hooks_.repeaterOpened();
  logConn("[REPEATER_CONNECTION] Repeater connection opened to host ");
  // The announcement is written before onopen runs, so that it goes ahead of frames the owner
  // writes from that callback.
  if (auto a = hostAnnouncement(switches_, config_)) write(REF_CONTROL, a->code, a->payload);
  retryCount_ = attemptStartCount_;
  lastOpen_ = std::chrono::steady_clock::now();
  raise(onopen);
}

void QvRepeaterConnection::onTransportMessage(std::span<const uint8_t> frame) {
  // An arriving frame shows that the connection works, so the retries are forgotten and lastOpen_
  // starts again. A count of 1 is left as it is.
  if (retryCount_ > 1) {
    logConn("[REPEATER_CONNECTION] Resetting retry count to 0 for ");
    retryCount_ = 0;
    lastOpen_ = std::chrono::steady_clock::now();
  }
  raise(onmessage, frame);
}

void QvRepeaterConnection::onTransportClose() {
  // A transport that never opened lost no connection: its error has already
  // counted it as a failed attempt and started the retry loop.
  if (state_ != State::Open && state_ != State::Severed) return;
  if (hooks_.countDisconnect(options_.repeaterHost)) {
    logConn("[REPEATER_CONNECTION] Connection disconnected again for host ");
  } else {
    logConn("[REPEATER_CONNECTION] Connection disconnected for host ");
  }
  hooks_.repeaterDisconnected();
  log_.verbose("Connection closed by remote host.");
  if (transport_) transport_->close();

  const auto sinceOpen = std::chrono::steady_clock::now() - lastOpen_;
  if (sinceOpen >= PROTOCOL_RESET_AFTER && retryCount_ >= PROTOCOL_RESET_MIN_RETRIES) {
    setProtocolIndex(0);
    logConn("[REPEATER_CONNECTION] Protocol reset is feasible ");
  } else if (log_.extraVerboseOn()) {
    const double minutes = std::chrono::duration<double, std::milli>(sinceOpen).count() / 60000.0;
    logConn("[REPEATER_CONNECTION] Protocol reset is not feasible due to retry count " + std::to_string(retryCount_) +
            " or mins passed " + net::numberText(minutes) + " ");
  }
  // After a close by the repeater the next URL is built without the reconnect mark that
  // onTransportOpen set; a severed link that goes through the retry loop keeps it.
  isReconnect_ = false;
  forceReconnect();
}

void QvRepeaterConnection::onTransportError(const net::ChannelError& error) {
  if (!attendsTransport()) return;
  auto& rc = config_;
  auto& log = log_;
  const bool opened = state_ == State::Open || state_ == State::Severed;
  // The protocol moves on unless another connection has started an attempt
  // with another protocol since.
  if (!opened && protocolIndex_ == latest_.index()) {
    // The minimum of 1 avoids a remainder by zero with an empty sequence. With three protocols,
    // index 2 gives (2 + 1) % 3 = 0, back to the first. The moved index then differs from the
    // latest one, so a second error of the same attempt does not move it again.
    const size_t count = std::max<size_t>(rc.protocolSequence.size(), 1);
    setProtocolIndex((protocolIndex_ + 1) % count);
    log.verbose("Error in establishing connection.");
    if (const std::string code = error.code ? net::errorCodeName(error.code) : ""; !code.empty()) {
      logConn("[REPEATER_CONNECTION] Error on connection with code " + code + " ");
      if (log.debugOn()) log.print(QvLogLevel::Other, code);
    } else {
      logConn("[REPEATER_CONNECTION] Error on connection with error " + error.message + " ");
      if (log.debugOn()) log.print(QvLogLevel::Other, error.message);
    }
    if (std::find(errorDetails_.begin(), errorDetails_.end(), error.message) == errorDetails_.end())
      errorDetails_.push_back(error.message);
  }
  if (opened) log.verbose("Connection got severed.");
  // The state moves before the callback, so that a handler that closes or reconnects has the last
  // word: startRetryLoop below then finds another state and does nothing.
  moveTo(opened ? State::Severed : State::AttemptFailed);
  raise(onerror,
        RepeaterConnectionError{RepeaterConnectionError::Reason::Connection, error.message, 0, error.code, false});
  if (transport_) transport_->close();
  startRetryLoop();
}

void QvRepeaterConnection::onTransportSendError(std::span<const uint8_t> frame, const net::ChannelError& error) {
  // A frame too short to hold a ref is reported as a failed write with ref 0.
  const uint32_t ref = frame.size() >= REF_SIZE ? readUint32(frame.data()) : 0;
  const bool ping = frame.size() >= REF_SIZE && ref == REF_PING;
  raise(onerror,
        RepeaterConnectionError{ping ? RepeaterConnectionError::Reason::Ping : RepeaterConnectionError::Reason::Write,
                                error.message, ref, error.code, error.channelStaysOpen});
}

void QvRepeaterConnection::write(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
  if (!isAlive()) return;
  // Callers can pass CODE_PING for either kind of repeater. trySendNow and sendFrame make no such
  // swap and send the code they are given.
  if (code == CODE_PING && options_.backupRepeater) code = CODE_PING_BACKUP;
  std::vector<uint8_t> frame = transport_->acquireBuffer();
  encodeFrameInto(frame, ref, code, payload);
  transport_->send(std::move(frame));
}

std::vector<uint8_t> QvRepeaterConnection::acquireFrameBuffer() {
  return transport_ ? transport_->acquireBuffer() : std::vector<uint8_t>{};
}

bool QvRepeaterConnection::trySendNow(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
  // Dropped like a frame built for a connection that is gone.
  if (!isAlive()) return true;
  uint8_t header[HEADER_SIZE];
  writeFrameHeader(header, ref, code);
  return transport_->trySendNow(header, payload);
}

void QvRepeaterConnection::sendFrame(std::vector<uint8_t> frame) {
  // The frame must already carry its header; one shorter than HEADER_SIZE is dropped, as is any
  // frame while the transport is not open.
  if (!isAlive() || frame.size() < HEADER_SIZE) return;
  transport_->send(std::move(frame));
}

void QvRepeaterConnection::startRetryLoop() {
  // Only a failed attempt or a severed connection waits for a retry; a
  // close or reconnect requested meanwhile (by a handler of the error)
  // has the last word.
  if (retryRunning_ || (state_ != State::AttemptFailed && state_ != State::Severed)) return;
  retryRunning_ = true;
  logConn("[REPEATER_CONNECTION] Attempting to reconnect ");
  scheduleRetryTick();
}

void QvRepeaterConnection::stopRetryLoop() {
  retryRunning_ = false;
  // Cancelling cannot recall a wait handler that is already queued. Such a handler still holds the
  // old number, say 4 while this is now 5, and returns without a tick even if a new loop has
  // started.
  ++retryGeneration_;
  retryTimer_.cancel();
}

void QvRepeaterConnection::scheduleRetryTick() {
  retryTimer_.expires_after(options_.reconnectInterval);
  std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
  const unsigned generation = retryGeneration_;
  retryTimer_.async_wait([weak, generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->retryRunning_ || self->retryGeneration_ != generation) return;
    self->retryTick();
    // The next tick counts from the end of this one.
    if (self->retryRunning_ && self->retryGeneration_ == generation) self->scheduleRetryTick();
  });
}

// An open transport ends the loop, an attempt under way is left until the next tick, and otherwise
// a retry is made until retryCount_ reaches MAX_RETRY_COUNT. The loop goes on after a retry, so a
// later tick judges how it went.
void QvRepeaterConnection::retryTick() {
  using ReadyState = net::MessageChannel::ReadyState;
  const ReadyState state = transport_ ? transport_->readyState() : ReadyState::Closed;
  if (state == ReadyState::Open) {
    stopRetryLoop();
    retryCount_ = 0;
    errorDetails_.clear();
    return;
  }
  // A retry whose old transport is still being cleaned up (an interval
  // shorter than the clean-up check) is an attempt under way too, not
  // another failed one.
  if (state == ReadyState::Connecting || state_ == State::Reopening) {
    log_.extraVerbose("Reconnecting to Quorvane....");
    return;
  }
  if (retryCount_ >= MAX_RETRY_COUNT) {
    logConn("[REPEATER_CONNECTION] Max reconnect retry count breached on connection ");
    nlohmann::ordered_json ev;
    ev["message"] = "Connection not established after " + std::to_string(MAX_RETRY_COUNT) + " tries";
    ev["repeater"] = options_.repeaterHost;
    ev["errorDetails"] = errorDetails_;
    ev["event_name"] = "zazavaRezivu-notConnected";
    hooks_.retriesUsedUp(std::move(ev));
    stopRetryLoop();
    moveTo(State::GaveUp);
    raise(onfailure);
    return;
  }
  raise(onreconnect);
  ++retryCount_;
  std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
  cleanupTransport(State::Reopening, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->logConn("[REPEATER_CONNECTION] Reconnect failed trying to connection again to ");
    self->connect(self->retryCount_);
  });
}

// Reconnects with the count back at 0. It needs a transport: on a connection that was never
// started, the clean-up returns and nothing opens. If a retry's clean-up is still running, this
// connect replaces the stored one.
void QvRepeaterConnection::forceReconnect() {
  logConn("[REPEATER_CONNECTION] Forcing reconnect on ");
  raise(onreconnect);
  stopRetryLoop();
  std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
  cleanupTransport(State::Reopening, [weak] {
    if (auto self = weak.lock()) self->connect(0);
  });
}

// Lets the current transport run to its end without a successor. Its message and drain handlers
// stay, but an error or close no longer reaches the retry code and ends in ondiscardedclose
// instead.
void QvRepeaterConnection::discardReconnect() {
  logConn("[REPEATER_CONNECTION] Discarding reconnect on ");
  onreconnect = nullptr;
  stopRetryLoop();
  if (transport_ && moveTo(State::Discarded)) {
    auto h = transport_->handlers();
    std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
    auto ended = [weak] {
      auto self = weak.lock();
      if (!self) return;
      // Taken out before the call, so that an error followed by a close reports the end once.
      auto callback = std::move(self->ondiscardedclose);
      self->ondiscardedclose = nullptr;
      if (callback && !self->callbacksRemoved_) callback();
    };
    h.onerror = [ended](const net::ChannelError&) { ended(); };
    h.onclose = [ended](int) { ended(); };
    transport_->setHandlers(std::move(h));
  }
}

void QvRepeaterConnection::close() {
  logConn("[REPEATER_CONNECTION] Closing and cleaning up connection ");
  stopRetryLoop();
  // Without a transport there is nothing to wait for, so an idle connection is closed at once and
  // the clean-up below returns. Otherwise Closed is reached from pollCleanup.
  if (!transport_) moveTo(State::Closed);
  cleanupTransport(State::Closing, {});
}

void QvRepeaterConnection::cleanupTransport(State next, std::function<void()> then) {
  logConn("[REPEATER_CONNECTION] Cleaning up connection with ");
  if (!transport_) return;
  // A clean-up already under way for this transport: a close cancels a
  // pending reconnect, a further reconnect replaces it; nothing reopens a
  // connection being closed.
  const bool running = state_ == State::Reopening || state_ == State::Closing;
  if (state_ != next && !moveTo(next)) return;
  // A poll already running picks up whatever is stored here. For a close during a retry, the state
  // goes from Reopening to Closing, an empty function replaces the stored connect, and no second
  // poll is started.
  cleanupThen_ = std::move(then);
  if (running) return;
  // Emptied first, so that this close is not taken for one by the repeater.
  transport_->setHandlers({});
  transport_->close();
  pollCleanup(transport_);
}

void QvRepeaterConnection::pollCleanup(std::shared_ptr<net::MessageChannel> transport) {
  cleanupTimer_.expires_after(CLEANUP_CHECK_INTERVAL);
  std::weak_ptr<QvRepeaterConnection> weak = weak_from_this();
  cleanupTimer_.async_wait([weak, transport](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    if (!transport->isClosingOrClosed()) {
      self->pollCleanup(transport);
      return;
    }
    if (self->transport_ == transport) self->transport_.reset();
    auto then = std::move(self->cleanupThen_);
    self->cleanupThen_ = nullptr;
    // Succeeds after a close, when the state is Closing. From Reopening the move is refused and
    // the stored connect runs, with the old transport already released.
    if (self->moveTo(State::Closed)) return;
    if (self->state_ == State::Reopening && then) then();
  });
}

size_t QvRepeaterConnection::bufferedAmount() const { return transport_ ? transport_->bufferedAmount() : 0; }

bool QvRepeaterConnection::readyForDirectSend() { return !transport_ || transport_->readyForDirectSend(); }

void QvRepeaterConnection::setLowWaterMark(size_t bytes) {
  lowWater_ = bytes;
  if (transport_) transport_->setLowWaterMark(bytes);
}

void QvRepeaterConnection::pauseReading() {
  readPaused_ = true;
  if (transport_) transport_->setReadPaused(true);
}

void QvRepeaterConnection::resumeReading() {
  readPaused_ = false;
  if (transport_) transport_->setReadPaused(false);
}

}  // namespace qv
