/*
 * Carries a repeater connection's frames over HTTP requests: one event stream brings them in, and
 * queues that share one POST client send them out. A shared_ptr must own the socket before start()
 * runs, because the callbacks set there come from weak_from_this(). state_ moves from Connecting
 * to Open to Closed and does not go back, and late events are dropped by checking it. send() adds
 * each accepted frame to buffered_ and released() takes bytes off again; the drain signal rests on
 * that sum.
 */
#include "tunnel/QvSseSocket.hpp"

#include "logging/QvLogger.hpp"
#include "net/Base64.hpp"
#include "net/UrlText.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

namespace {

// What a failed event stream reports when its error says nothing itself.
constexpr const char* SSE_ERROR = "SSE Error";
constexpr const char* POST_FAILED = "HTTP POST Failed.";

net::StreamTarget targetOf(const RepeaterUrl& url, const std::string& path) {
  net::StreamTarget t;
  t.host = url.host;
  t.port = std::to_string(url.port);
  t.scheme = url.isSecure() ? net::Scheme::Https : net::Scheme::Http;
  t.url = std::string(url.isSecure() ? "https://" : "http://") + net::hostForUrl(url.host) + ":" + t.port + path;
  return t;
}

}  // namespace

// postPath_ is computed from opts_.url, since the parameter has been moved from by then; this
// relies on opts_ being declared before postPath_.
QvSseSocket::QvSseSocket(boost::asio::any_io_executor ex, SseSocketOptions options, QvLogger& log)
    : ex_(std::move(ex)), opts_(std::move(options)), log_(log), postPath_(fallbackPostPath(opts_.url)) {
  net::HttpPostOptions post;
  post.target = targetOf(opts_.url, postPath_);
  post.path = postPath_;
  post.tlsContext = opts_.tlsContext;
  post.open = opts_.open;
  post.inactivityTimeout = opts_.postTimeout;
  poster_ = net::makeHttpPostClient(ex_, std::move(post));
  main_ = std::make_shared<QvOutputStream>(poster_, log_);
}

// Reports nothing to the handlers. After an earlier close() the event stream is closed a second
// time here, so its close() has to accept that.
QvSseSocket::~QvSseSocket() {
  if (events_) events_->close();
}

net::MessageChannel::ReadyState QvSseSocket::readyState() const {
  switch (state_) {
    case State::Connecting:
      return ReadyState::Connecting;
    case State::Open:
      return ReadyState::Open;
    case State::Closed:
      break;
  }
  return ReadyState::Closed;
}

// The callbacks hold weak pointers because the socket owns the queues and the event stream; strong
// ones would form a cycle that keeps the socket alive.
void QvSseSocket::start() {
  std::weak_ptr<QvSseSocket> weak = weak_from_this();
  main_->events.onreleased = [weak](size_t bytes) {
    if (auto self = weak.lock()) self->released(bytes);
  };
  main_->events.recycle = [weak](std::vector<uint8_t>&& buffer) {
    if (auto self = weak.lock()) self->buffers_.release(std::move(buffer));
  };
  main_->events.onerror = [weak](std::span<const uint8_t>, const net::ChannelError& error) {
    auto self = weak.lock();
    if (self && self->state_ == State::Open) self->fail({POST_FAILED, error.code});
  };

  net::EventStreamOptions o;
  o.target = targetOf(opts_.url, opts_.url.target);
  o.path = opts_.url.target;
  o.tlsContext = opts_.tlsContext;
  o.open = opts_.open;
  o.openTimeout = opts_.openTimeout;
  events_ = net::makeEventStreamClient(ex_, std::move(o));
  net::EventStreamClient::Handlers h;
  h.onopen = [weak] {
    if (auto self = weak.lock()) self->onEventStreamOpen();
  };
  h.onmessage = [weak](std::string_view data) {
    if (auto self = weak.lock()) self->onEventStreamMessage(data);
  };
  h.onerror = [weak](const net::ChannelError& error) {
    if (auto self = weak.lock()) self->onEventStreamError(error);
  };
  // A pause asked for before start() found no event stream and was just remembered, so it is
  // applied before the stream starts.
  events_->setReadPaused(readPaused_);
  events_->start(std::move(h));
}

void QvSseSocket::onEventStreamOpen() {
  if (state_ != State::Connecting) return;
  state_ = State::Open;
  emit(&Handlers::onopen);
}

void QvSseSocket::onEventStreamMessage(std::string_view data) {
  if (state_ != State::Open) return;
  // The handler gets a view into decoded_, which the next event overwrites, so it must copy what
  // it wants to keep.
  net::decodeBase64Into(data, decoded_);
  emit(&Handlers::onmessage, std::span<const uint8_t>(decoded_));
}

void QvSseSocket::onEventStreamError(const net::ChannelError& error) {
  if (state_ == State::Closed) return;
  net::ChannelError reported{error.message.empty() ? SSE_ERROR : error.message, error.code};
  if (state_ == State::Connecting) {
    // An attempt that never opened is a failed attempt, not a lost
    // connection: it reports no close, so that it counts towards the
    // connection's retry limit.
    close();
    emit(&Handlers::onerror, reported);
    return;
  }
  fail(reported);
}

// Closing first means the handlers see a closed socket, and a frame sent from inside them is
// dropped. Callers check the state beforehand. 1006 is WebSocket's code for an abnormal closure.
void QvSseSocket::fail(const net::ChannelError& error) {
  close();
  emit(&Handlers::onerror, error);
  // Handlers read again: the error's handler may have detached them.
  emit(&Handlers::onclose, 1006);
}

// Calls neither onerror nor onclose itself; fail() and onEventStreamError() add those reports. The
// state changes first, so a callback that runs during the teardown already finds the socket
// closed.
void QvSseSocket::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (events_) events_->close();
  // The ping channel still sends what it holds, but its failures no longer
  // concern anyone; the per-ref queues finish on their own.
  main_->events.onerror = nullptr;
  main_->close();
}

void QvSseSocket::setReadPaused(bool paused) {
  readPaused_ = paused;
  if (events_) events_->setReadPaused(paused);
}

void QvSseSocket::send(std::vector<uint8_t> frame) {
  if (state_ != State::Open || frame.size() < REF_SIZE) {
    buffers_.release(std::move(frame));
    return;
  }
  const uint32_t ref = readUint32(frame.data());
  // Counted before write(), because the move leaves the frame without a size to read.
  buffered_ += frame.size();
  if (ref == REF_PING) {
    main_->write(std::move(frame));
    return;
  }
  streamForRef(ref)->write(std::move(frame));
}

std::shared_ptr<QvOutputStream> QvSseSocket::streamForRef(uint32_t ref) {
  auto it = outputStreams_.find(ref);
  if (it != outputStreams_.end()) return it->second;
  auto stream = std::make_shared<QvOutputStream>(poster_, log_);
  std::weak_ptr<QvSseSocket> weak = weak_from_this();
  stream->events.onreleased = [weak](size_t bytes) {
    if (auto self = weak.lock()) self->released(bytes);
  };
  stream->events.recycle = [weak](std::vector<uint8_t>&& buffer) {
    if (auto self = weak.lock()) self->buffers_.release(std::move(buffer));
  };
  // The raw pointer serves as an identity to compare with the map's entry; a shared_ptr here would
  // make the queue own itself.
  stream->events.onerror = [weak, ref, raw = stream.get()](std::span<const uint8_t> frame,
                                                           const net::ChannelError& error) {
    if (auto self = weak.lock()) self->onRefPostFailed(ref, raw, frame, error);
  };
  // A ref's queue lives while it holds frames: once the last one is
  // answered, a new queue for the ref's next frame behaves exactly as this
  // one would, so refs that end in any way (CODE_END, a failed connect's
  // CODE_FAILED, nothing at all) leave nothing behind.
  stream->events.onidle = [weak, ref, raw = stream.get()] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->outputStreams_.find(ref);
    // The ref may have a newer queue by now, and that one must stay.
    if (it != self->outputStreams_.end() && it->second.get() == raw) self->outputStreams_.erase(it);
  };
  outputStreams_.emplace(ref, stream);
  return stream;
}

void QvSseSocket::onRefPostFailed(uint32_t ref, const QvOutputStream* stream, std::span<const uint8_t> frame,
                                  const net::ChannelError& error) {
  auto it = outputStreams_.find(ref);
  if (it != outputStreams_.end() && it->second.get() == stream) outputStreams_.erase(it);
  if (state_ != State::Open) return;
  net::ChannelError lost = error;
  lost.channelStaysOpen = true;
  emit(&Handlers::onsenderror, frame, lost);
}

void QvSseSocket::released(size_t bytes) {
  // A drain is reported when the amount crosses the mark, not while it stays below: with a mark of
  // 100, going from 150 to 90 reports it, and going on from 90 to 60 does not. A mark of 0 turns
  // the report off.
  const size_t before = buffered_;
  buffered_ = bytes > buffered_ ? 0 : buffered_ - bytes;
  if (lowWater_ > 0 && before >= lowWater_ && buffered_ < lowWater_) emit(&Handlers::ondrain);
}

}  // namespace qv
