#include "net/GatheringStream.hpp"

#include <boost/asio/write.hpp>
#include <cstring>

namespace qv::net {

GatheringStream::GatheringStream(executor_type ex) : socket_(ex), state_(std::make_shared<State>()) {
  state_->socket = &socket_;
}

GatheringStream::~GatheringStream() {
  state_->socket = nullptr;
  state_->onFlushed = nullptr;
  state_->onError = nullptr;
}

uint8_t* GatheringStream::append(size_t bytes, size_t counted) {
  state_->pendingCounted += counted;
  auto& pending = state_->pending;
  const size_t at = pending.size();
  pending.resize(at + bytes);
  scheduleFlush(state_);
  return pending.data() + at;
}

void GatheringStream::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(append(bytes.size()), bytes.data(), bytes.size());
}

void GatheringStream::scheduleFlush(const std::shared_ptr<State>& state) {
  // Everything written in this turn of the loop goes out together; while a
  // write is under way, its completion sends what gathered meanwhile.
  if (state->flushing || state->flushPosted || state->failed) return;
  state->flushPosted = true;
  // Two hops: what the handlers queued in this turn queue in turn (a close
  // that reports its end a moment later) still joins the same write.
  auto ex = state->socket->get_executor();
  boost::asio::post(ex, [state, ex] {
    boost::asio::post(ex, [state] {
      state->flushPosted = false;
      flush(state);
    });
  });
}

void GatheringStream::flush(const std::shared_ptr<State>& state) {
  if (state->flushing || state->pending.empty() || !state->socket) return;
  if (state->failed) {
    state->pending.clear();
    state->pendingCounted = 0;
    return;
  }
  std::swap(state->pending, state->writing);
  state->writingCounted = state->pendingCounted;
  state->pendingCounted = 0;
  state->flushing = true;
  boost::asio::async_write(*state->socket, boost::asio::buffer(state->writing),
                           [state](const error_code& ec, size_t) { flushed(state, ec); });
}

void GatheringStream::flushed(const std::shared_ptr<State>& state, const error_code& ec) {
  state->flushing = false;
  const size_t written = state->writingCounted;
  state->writing.clear();
  state->writingCounted = 0;
  if (ec && !state->failed) {
    state->failed = ec;
    state->pending.clear();
    state->pendingCounted = 0;
  }
  if (!state->socket) return;
  // Writers held back by a full buffer learn of its end (or its failure).
  auto waiting = std::move(state->waiting);
  state->waiting.clear();
  for (auto& w : waiting) w->complete(state->socket->get_executor(), state->failed);
  if (state->failed) {
    if (ec && state->onError) state->onError(ec);
    return;
  }
  flush(state);
  if (state->onFlushed) state->onFlushed(written);
}

}  // namespace qv::net
