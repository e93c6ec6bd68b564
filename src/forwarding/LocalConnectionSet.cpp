/*
 * Keeps shared pointers to the live connections in a vector and stores each one's index inside the
 * connection itself, so add and remove must update both sides together. Removal moves the last
 * entry, so order is not kept. The stop methods walk a copy, since a close can lead back into
 * remove while they loop.
 */
#include "forwarding/LocalConnectionSet.hpp"

#include "forwarding/QvLocalConnection.hpp"

namespace qv {

void LocalConnectionSet::add(std::shared_ptr<QvLocalConnection> connection) {
  connection->liveSlot_ = static_cast<uint32_t>(live_.size());
  live_.push_back(std::move(connection));
}

void LocalConnectionSet::remove(QvLocalConnection& connection) {
  const size_t slot = connection.liveSlot_;
  // After a removal the slot is UINT32_MAX, which fails the size test, so a second call does
  // nothing.
  if (slot >= live_.size() || live_[slot].get() != &connection) return;
  connection.liveSlot_ = UINT32_MAX;
  // The last one takes the freed slot.
  if (slot + 1 != live_.size()) {
    std::swap(live_[slot], live_.back());
    // Removing A from [A, B, C] swaps to [C, B, A], gives C slot 0, and the pop leaves [C, B].
    live_[slot]->liveSlot_ = static_cast<uint32_t>(slot);
  }
  live_.pop_back();
}

std::vector<std::shared_ptr<QvLocalConnection>> LocalConnectionSet::snapshot() const { return live_; }

size_t LocalConnectionSet::countOf(size_t repeaterId) const {
  size_t n = 0;
  for (const auto& connection : live_)
    if (connection->repeaterId == repeaterId) ++n;
  return n;
}

void LocalConnectionSet::stopAll(CloseReason reason) {
  for (const auto& connection : snapshot()) connection->close(reason);
}

std::vector<std::shared_ptr<QvLocalConnection>> LocalConnectionSet::stopRepeater(size_t repeaterId,
                                                                                 CloseReason reason) {
  std::vector<std::shared_ptr<QvLocalConnection>> stopped;
  for (auto& connection : snapshot()) {
    // One that is closed already only finishes its writes.
    if (connection->repeaterId != repeaterId || connection->isClosed()) continue;
    connection->close(reason);
    stopped.push_back(std::move(connection));
  }
  return stopped;
}

}  // namespace qv
