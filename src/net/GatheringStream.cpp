#include "net/GatheringStream.hpp"

#include <algorithm>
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

uint8_t* GatheringStream::Bytes::grow(size_t more) {
  if (size_ + more > capacity_) {
    const size_t capacity = std::max(size_ + more, 2 * capacity_);
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }
  uint8_t* at = data_.get() + size_;
  size_ += more;
  return at;
}

uint8_t* GatheringStream::prepare(size_t bytes, size_t counted) {
  state_->pendingCounted += counted;
  return state_->pending.grow(bytes);
}

void GatheringStream::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit();
}

// A lone write goes to the socket here and now. A write that follows the
// last one within GATHER_WINDOW is taken for part of a burst: it goes as an
// asynchronous write, whose completion comes in a later turn of the loop,
// and what comes meanwhile gathers behind it. The asynchronous write costs
// the loop an extra look at the reactor (its completion is queued behind
// it), which a lone message - a reply in a ping-pong - does not need.
namespace {
constexpr auto GATHER_WINDOW = std::chrono::microseconds(20);
}

size_t GatheringStream::writeAtOnce(State& state) {
  const auto now = std::chrono::steady_clock::now();
  if (now - state.lastAtOnce < GATHER_WINDOW) return 0;
  state.lastAtOnce = now;
  error_code ec;
  if (!state.socket->non_blocking()) state.socket->non_blocking(true, ec);
  if (ec) return 0;
  const size_t n = state.socket->write_some(boost::asio::buffer(state.pending.data(), state.pending.size()), ec);
  // A full socket or an error: the asynchronous write takes what is left
  // (and reports the error).
  return ec ? 0 : n;
}

void GatheringStream::flush(const std::shared_ptr<State>& state, bool mayWriteAtOnce) {
  if (state->flushing || state->pending.empty() || !state->socket) return;
  if (state->failed) {
    state->pending.clear();
    state->pendingCounted = 0;
    return;
  }
  const size_t done = mayWriteAtOnce && state->waiting.empty() ? writeAtOnce(*state) : 0;
  if (done == state->pending.size()) {
    state->pending.clear();
    state->pendingCounted = 0;
    return;
  }
  std::swap(state->pending, state->writing);
  state->writingCounted = state->pendingCounted;
  state->pendingCounted = 0;
  state->flushing = true;
  boost::asio::async_write(*state->socket,
                           boost::asio::buffer(state->writing.data() + done, state->writing.size() - done),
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
