/*
 * Moves bytes between one TCP socket and its owner, with at most one read and one write under way.
 * A finished read hands its chunk to the owner and starts the next, while outgoing chunks queue
 * and leave in order. The handlers hold a shared pointer to the object and check the state first,
 * since close() may have run in the meantime.
 */
#include "control/RelayClient.hpp"

#include <boost/asio/write.hpp>

namespace qv {

RelayClient::RelayClient(boost::asio::ip::tcp::socket socket, std::string id, RelayClientOwner& owner)
    : socket_(std::move(socket)), id_(std::move(id)), owner_(owner), readBuffer_(READ_CHUNK) {}

void RelayClient::start() { read(); }

void RelayClient::read() {
  // Without reading_, lifting a pause during a pending read would start a second one into the same
  // buffer.
  if (state_ != State::Open || reading_ || paused_) return;
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(readBuffer_), [self](const boost::system::error_code& ec, size_t n) {
    self->reading_ = false;
    if (self->state_ != State::Open) return;
    if (ec) return self->fail();
    self->owner_.onChunk(self->id_, std::span<const uint8_t>(self->readBuffer_.data(), n));
    // onChunk() may have paused or closed this connection, so read() checks again.
    self->read();
  });
}

void RelayClient::setReadPaused(bool paused) {
  paused_ = paused;
  if (!paused_) read();
}

void RelayClient::write(std::span<const uint8_t> bytes) {
  if (state_ != State::Open || bytes.empty()) return;
  writes_.emplace_back(bytes.begin(), bytes.end());
  queued_ += bytes.size();
  // Reported once above 4 MiB, and withdrawn only below 1 MiB, so a level between the marks causes
  // no flapping.
  if (!backlogged_ && queued_ > HIGH_WATER) {
    backlogged_ = true;
    owner_.onBacklog(id_, true);
  }
  if (!writing_) writeNext();
}

void RelayClient::writeNext() {
  if (writes_.empty() || state_ != State::Open) return;
  writing_ = true;
  auto self = shared_from_this();
  // The chunk is sent from its place in the queue without a copy. Appending to a deque does not
  // move it, so write() may add more.
  boost::asio::async_write(socket_, boost::asio::buffer(writes_.front()),
                           [self](const boost::system::error_code& ec, size_t) {
                             self->writing_ = false;
                             if (self->state_ != State::Open) return;
                             if (ec) return self->fail();
                             self->queued_ -= self->writes_.front().size();
                             self->writes_.pop_front();
                             if (self->backlogged_ && self->queued_ < LOW_WATER) {
                               self->backlogged_ = false;
                               self->owner_.onBacklog(self->id_, false);
                             }
                             if (self->state_ == State::Open) self->writeNext();
                           });
}

void RelayClient::fail() {
  // Closing first means the owner's own close() call returns at once.
  close();
  owner_.onEnd(id_);
}

void RelayClient::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  writes_.clear();
  queued_ = 0;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace qv
