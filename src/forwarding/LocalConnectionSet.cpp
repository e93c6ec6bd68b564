#include "forwarding/LocalConnectionSet.hpp"

#include "forwarding/QvLocalConnection.hpp"

namespace qv {

void LocalConnectionSet::add(std::shared_ptr<QvLocalConnection> connection) {
  const QvLocalConnection* key = connection.get();
  live_.emplace(key, std::move(connection));
}

void LocalConnectionSet::remove(const QvLocalConnection& connection) { live_.erase(&connection); }

std::vector<std::shared_ptr<QvLocalConnection>> LocalConnectionSet::snapshot() const {
  std::vector<std::shared_ptr<QvLocalConnection>> out;
  out.reserve(live_.size());
  for (const auto& [key, connection] : live_) out.push_back(connection);
  return out;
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
