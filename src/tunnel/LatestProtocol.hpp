#pragma once
// The protocol of the most recent connect attempt of any repeater
// connection: its index in the transport order, where a new connection
// starts (so that connections made after a fallback do not try the
// protocols that just failed again), and the protocol itself, by which the
// session learns whether WebSockets get through. The repeater pool keeps
// the one of the process; each connection reports its attempts here and
// keeps its own protocol itself.

#include <cstddef>
#include <optional>

#include "records/RepeaterProtocol.hpp"

namespace qv {

class LatestProtocol {
 public:
  size_t index() const { return index_; }
  // Nothing before the first attempt.
  std::optional<RepeaterProtocol> protocol() const { return protocol_; }

  // A connection starts an attempt with the protocol at `index`.
  void attempted(size_t index, RepeaterProtocol protocol) {
    index_ = index;
    protocol_ = protocol;
  }
  // A new allocation: new connections start with its first protocol.
  void restartOrder() { index_ = 0; }
  // The repeater's protocol reset: new connections start with the first
  // protocol, and "wss" counts as the latest one.
  void reset() {
    index_ = 0;
    protocol_ = RepeaterProtocol::Wss;
  }

 private:
  size_t index_ = 0;
  std::optional<RepeaterProtocol> protocol_;
};

}  // namespace qv
