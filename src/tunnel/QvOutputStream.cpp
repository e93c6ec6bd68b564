#include "tunnel/QvOutputStream.hpp"

#include "logging/QvLogger.hpp"

namespace qv {

QvOutputStream::QvOutputStream(std::shared_ptr<net::HttpPostClient> poster, QvLogger& log)
    : poster_(std::move(poster)), log_(log) {}

void QvOutputStream::write(std::vector<uint8_t> frame) {
  const size_t bytes = frame.size();
  if (state_ == State::Finished || state_ == State::Failed) {
    if (events.recycle) events.recycle(std::move(frame));
    if (events.onreleased) events.onreleased(bytes);
    return;
  }
  queuedBytes_ += bytes;
  queue_.push_back(std::move(frame));
  pump();
}

void QvOutputStream::close(std::function<void()> onDrained) {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  onDrained_ = std::move(onDrained);
  pump();
}

void QvOutputStream::pump() {
  if (inFlight_ || state_ == State::Finished || state_ == State::Failed) return;
  if (queue_.empty()) {
    if (state_ == State::Closing) {
      state_ = State::Finished;
      auto drained = std::move(onDrained_);
      onDrained_ = nullptr;
      if (drained) drained();
    } else if (events.onidle) {
      auto idle = events.onidle;
      idle();
    }
    return;
  }
  std::vector<uint8_t> frame = std::move(queue_.front());
  queue_.pop_front();
  inFlight_ = true;
  // The stream stays alive while its post is out, whatever becomes of its owner.
  poster_->post(std::move(frame),
                [self = shared_from_this()](std::optional<net::ChannelError> failure, std::vector<uint8_t> sent) {
                  self->onPosted(std::move(failure), std::move(sent));
                });
}

void QvOutputStream::onPosted(std::optional<net::ChannelError> failure, std::vector<uint8_t> frame) {
  inFlight_ = false;
  const size_t bytes = frame.size();
  if (!failure) {
    if (events.recycle) events.recycle(std::move(frame));
    release(bytes);
    pump();
    return;
  }
  log_.verbose("EXT: Error communicating over XHR.");
  // Nothing behind a lost frame can be delivered in order any more: the
  // queue is released at once, so its bytes no longer hold back the local
  // sockets, and the owner decides what becomes of the connection.
  state_ = State::Failed;
  size_t dropped = bytes;
  for (auto& f : queue_) {
    dropped += f.size();
    if (events.recycle) events.recycle(std::move(f));
  }
  queue_.clear();
  onDrained_ = nullptr;
  auto onerror = events.onerror;
  release(dropped);
  if (onerror) onerror(frame, *failure);
  if (events.recycle) events.recycle(std::move(frame));
}

void QvOutputStream::release(size_t bytes) {
  queuedBytes_ = bytes > queuedBytes_ ? 0 : queuedBytes_ - bytes;
  if (events.onreleased) events.onreleased(bytes);
}

}  // namespace qv
