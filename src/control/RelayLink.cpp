/*
 * Carries the local connections of one port over one WebSocket. Chunks read by the RelayClients
 * arrive in onChunk() and leave as id and data pairs, or wait in buff_ until onOpen() sends them.
 * Messages from the peer go to the connection its last text message named. Pressure is passed on
 * both ways: a full send queue pauses the local readers, and a slow local program pauses the
 * channel. The object must be owned by a shared pointer before start(), because the handlers and
 * timers reach it through weak pointers.
 */
#include "control/RelayLink.hpp"

namespace qv {

RelayLink::RelayLink(boost::asio::io_context& io, RelayLinkOptions options, QvLogger& log, RelayLinkHooks& hooks)
    : executor_(io.get_executor()),
      options_(std::move(options)),
      log_(log),
      hooks_(hooks),
      idleTimer_(io),
      restartTimer_(io) {}

RelayLink::~RelayLink() { stop(); }

void RelayLink::start() {
  channel_ = net::makeWebSocketClient(executor_, options_.webSocket);
  std::weak_ptr<RelayLink> weak = weak_from_this();
  net::MessageChannel::Handlers h;
  h.onopen = [weak] {
    if (auto self = weak.lock()) self->onOpen();
  };
  // An error counts only while connecting. Since onClose() acts only on an open link, a failed
  // attempt is not followed by a restart.
  h.onerror = [weak](const net::ChannelError&) {
    auto self = weak.lock();
    if (self && self->state_ == State::Connecting) self->state_ = State::Failed;
  };
  h.onclose = [weak](int) {
    if (auto self = weak.lock()) self->onClose();
  };
  h.ontextmessage = [weak](std::span<const uint8_t> message) {
    if (auto self = weak.lock()) self->onText(message);
  };
  h.onmessage = [weak](std::span<const uint8_t> message) {
    if (auto self = weak.lock()) self->onBinary(message);
  };
  h.ondrain = [weak] {
    if (auto self = weak.lock()) self->setClientsPaused(false);
  };
  channel_->setHandlers(std::move(h));
  channel_->setLowWaterMark(options_.sendLowWater);
  channel_->start();
  scheduleIdleCheck();
}

void RelayLink::scheduleIdleCheck() {
  idleTimer_.expires_after(options_.idleCheckInterval);
  std::weak_ptr<RelayLink> weak = weak_from_this();
  idleTimer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ == State::Stopped) return;
    // With the defaults of 30 s and 5 s, an idle port is noticed roughly 30 to 35 s after the last
    // chunk. The check is not scheduled again after that.
    if (std::chrono::steady_clock::now() - self->hooks_.lastActivity() > self->options_.timeout) {
      self->hooks_.idle(self->options_.port);
      return;
    }
    self->scheduleIdleCheck();
  });
}

void RelayLink::adopt(boost::asio::ip::tcp::socket socket) {
  if (state_ == State::Stopped) return;
  const std::string id = std::to_string(++id_);
  auto client = std::make_shared<RelayClient>(std::move(socket), id, static_cast<RelayClientOwner&>(*this));
  // The connection is entered in the map before it starts, so that its events find it there.
  conns_[id] = client;
  client->start();
  // The first read is already under way, so one chunk may still arrive despite the pause.
  if (clientsPaused_) client->setReadPaused(true);
}

void RelayLink::onChunk(const std::string& id, std::span<const uint8_t> chunk) {
  hooks_.noteActivity();
  if (state_ == State::Open) {
    sendPair(id, chunk);
    if (channel_->bufferedAmount() > options_.sendHighWater) setClientsPaused(true);
    return;
  }
  // This also covers the failed and restarting states. With the limit of 4194304 bytes and 4194000
  // waiting, a chunk of 500 closes its own connection and discards what that one had queued. The
  // other connections keep theirs.
  if (buffBytes_ + chunk.size() > options_.queueLimit) {
    log_.warning("Port relay on port " + std::to_string(options_.port) + ": closing local connection " + id +
                 ", more than " + std::to_string(options_.queueLimit) + " bytes are waiting for the WebSocket to open");
    dropQueued(id);
    forget(id);
    return;
  }
  buff_.emplace_back(id, std::vector<uint8_t>(chunk.begin(), chunk.end()));
  buffBytes_ += chunk.size();
}

// The two messages must follow each other directly, as the id applies to the binary message after
// it.
void RelayLink::sendPair(const std::string& id, std::span<const uint8_t> chunk) {
  auto text = channel_->acquireBuffer();
  text.assign(id.begin(), id.end());
  channel_->sendText(std::move(text));
  auto data = channel_->acquireBuffer();
  data.assign(chunk.begin(), chunk.end());
  channel_->send(std::move(data));
}

void RelayLink::onOpen() {
  if (state_ != State::Connecting) return;
  state_ = State::Open;
  auto waiting = std::move(buff_);
  buff_.clear();
  buffBytes_ = 0;
  // The waiting chunks go out in order of arrival, ahead of any read later.
  for (auto& [id, chunk] : waiting) sendPair(id, chunk);
  if (channel_->bufferedAmount() > options_.sendHighWater) setClientsPaused(true);
}

// The local connections stay open during the delay, and what they send meanwhile is queued by
// onChunk().
void RelayLink::onClose() {
  if (state_ != State::Open) return;
  state_ = State::Restarting;
  restartTimer_.expires_after(options_.restartDelay);
  std::weak_ptr<RelayLink> weak = weak_from_this();
  restartTimer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != State::Restarting) return;
    self->hooks_.restart(self->options_.request);
  });
}

void RelayLink::onText(std::span<const uint8_t> message) {
  // The selection holds until the next text message: after "2", every binary message goes to
  // connection 2.
  connId_.assign(message.begin(), message.end());
  haveConnId_ = true;
}

void RelayLink::onBinary(std::span<const uint8_t> message) {
  // Before any selection, or for a connection that is gone, the bytes have
  // nowhere to go.
  if (!haveConnId_) return;
  auto it = conns_.find(connId_);
  if (it == conns_.end()) return;
  it->second->write(message);
}

void RelayLink::onEnd(const std::string& id) { forget(id); }

void RelayLink::forget(const std::string& id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // The local copy keeps the client alive past the erase, so that it can still be closed.
  auto client = std::move(it->second);
  conns_.erase(it);
  client->close();
  // A slow connection that ends must leave the set, or the channel would stay paused for all the
  // others.
  if (backlogged_.erase(id) > 0) channel_->setReadPaused(!backlogged_.empty());
}

void RelayLink::dropQueued(const std::string& id) {
  for (auto it = buff_.begin(); it != buff_.end();) {
    if (it->first == id) {
      buffBytes_ -= it->second.size();
      it = buff_.erase(it);
    } else {
      ++it;
    }
  }
}

void RelayLink::setClientsPaused(bool paused) {
  if (clientsPaused_ == paused) return;
  clientsPaused_ = paused;
  for (const auto& [id, client] : conns_) client->setReadPaused(paused);
}

void RelayLink::onBacklog(const std::string& id, bool backlogged) {
  if (backlogged) {
    backlogged_.insert(id);
  } else {
    backlogged_.erase(id);
  }
  // All connections share one WebSocket, so a single slow one holds back the peer's messages for
  // every one.
  channel_->setReadPaused(!backlogged_.empty());
}

void RelayLink::stop() {
  if (state_ == State::Stopped) return;
  // The state is set first, so a repeated call, such as the destructor's, returns at once.
  state_ = State::Stopped;
  idleTimer_.cancel();
  restartTimer_.cancel();
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [id, client] : conns) client->close();
  buff_.clear();
  buffBytes_ = 0;
  if (channel_) {
    // The handlers are removed before closing, so the close is not reported back. The channel is
    // null if start() never ran.
    channel_->setHandlers({});
    channel_->close();
  }
}

}  // namespace qv
