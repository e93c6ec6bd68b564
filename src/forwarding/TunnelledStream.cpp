/*
 * Guards the life cycle of a stream: moveTo changes the phase only when canMove allows it, and
 * otherwise returns false and leaves it as it was.
 */
#include "forwarding/TunnelledStream.hpp"

namespace qv {

bool TunnelledStream::canMove(Phase from, Phase to) {
  switch (to) {
    // Only a new stream is in this phase.
    case Phase::AwaitingRequest:
      return false;
    case Phase::Answering:
      return from == Phase::AwaitingRequest || from == Phase::Closed;
    case Phase::Relaying:
      return from != Phase::Relaying;
    case Phase::Closed:
      return from != Phase::Closed;
  }
  return false;
}

bool TunnelledStream::moveTo(Phase next) {
  if (!canMove(phase_, next)) return false;
  phase_ = next;
  return true;
}

}  // namespace qv
