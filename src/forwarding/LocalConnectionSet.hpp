#pragma once
// The local connections that are live: dialling, open, or still writing out
// what the tunnel sent before their close. The set owns them; a connection
// leaves it only once its socket is gone, so none runs on unowned, and the
// set can stop all of them, or those of one repeater id, at once.
//
// The tables keyed by repeater id and ref only point at connections (and
// keep a closed one for its summary); they never decide how long one runs.

#include <cstddef>
#include <memory>
#include <vector>

#include "forwarding/SocketSummary.hpp"

namespace qv {

class QvLocalConnection;

class LocalConnectionSet {
 public:
  LocalConnectionSet() = default;
  LocalConnectionSet(const LocalConnectionSet&) = delete;
  LocalConnectionSet& operator=(const LocalConnectionSet&) = delete;

  void add(std::shared_ptr<QvLocalConnection> connection);
  // A connection whose socket is gone; nothing when it is not in the set.
  // The caller keeps the connection alive through the call.
  void remove(QvLocalConnection& connection);

  // Closes every live connection with `reason`. One that still has bytes
  // from the tunnel to write stays until they are out (or its linger limit
  // passes), then leaves like the others.
  void stopAll(CloseReason reason);
  // The same for the connections of one repeater id; returns those it
  // closed.
  std::vector<std::shared_ptr<QvLocalConnection>> stopRepeater(size_t repeaterId, CloseReason reason);

  size_t size() const { return live_.size(); }
  // The live connections of one repeater id.
  size_t countOf(size_t repeaterId) const;

 private:
  // Every stop works on a copy: a close may take a connection out of the set.
  std::vector<std::shared_ptr<QvLocalConnection>> snapshot() const;

  // Each connection knows its slot, so that it leaves in constant time; an
  // idle connection costs one pointer pair here.
  std::vector<std::shared_ptr<QvLocalConnection>> live_;
};

}  // namespace qv
