#pragma once
// One tunnelled connection: a ref on a repeater id, from the frame that
// opens it until the repeater closes it, and its summary kept for a while
// after. The local server owns every stream in one table; the local
// connections an attempt makes are owned by its set of live connections,
// and a stream only points at them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "forwarding/HttpStream.hpp"
#include "forwarding/QvLocalConnection.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

// What a connect attempt of a ref left: created empty each time an attempt
// ends, with or without success. Empty after a failure: data for the ref is
// dropped.
struct LocalServerEntry {
  // The connection to a proxy that carries the ref, once the proxy took it.
  std::shared_ptr<QvLocalConnection> proxied;
  // The direct connection of the ref.
  std::shared_ptr<QvLocalConnection> notProxied;
  std::shared_ptr<const ProxyRecord> proxyAddress;
  std::shared_ptr<ForwardRewriter> rewriter;
  bool proxyTunnelSetup = false;
  // Forward mode: every chunk from the tunnel is rewritten before it is written.
  bool modifyHeader = false;
};

class TunnelledStream {
 public:
  // The phases of a stream. Every move goes through `moveTo`, which refuses
  // any move not listed here:
  //
  //   from             to          when
  //   AwaitingRequest  Answering   its frame is read as the CONNECT request
  //   Closed           Answering   a new frame on the ref: a new request (the
  //                                summary kept from before stays until it expires)
  //   Answering        Relaying    the answer went out and an attempt left an entry
  //                                (empty after a failure: later data is dropped)
  //   AwaitingRequest  Relaying    an attempt still under way when the repeater
  //   Closed           Relaying    closed the ref ended: its entry takes the ref again
  //   Answering        Closed      the repeater closed it, its repeater id went, or it
  //   Relaying         Closed      got no connection, while a summary is kept
  //   AwaitingRequest  Closed      the summary of a connection still dialling is kept
  //                                when its repeater id goes after the ref was closed
  //
  // A stream with nothing left (no answer under way, no entry, nothing
  // kept) leaves the table; the ref's next frame opens a new one.
  enum class Phase : uint8_t { AwaitingRequest, Answering, Relaying, Closed };
  static bool canMove(Phase from, Phase to);

  // The frames of a ref that came while its CONNECT was being answered.
  struct HeldFrames {
    std::vector<std::vector<uint8_t>> payloads;
    size_t bytes = 0;
  };
  // The summary kept after the repeater closed the ref; `sequence` tells a
  // later keep of the same ref from this one when the first expires.
  struct Kept {
    nlohmann::ordered_json summary;
    uint64_t sequence = 0;
  };

  Phase phase() const { return phase_; }
  bool moveTo(Phase next);

  // Answering, once a frame came meanwhile: the frames held for the
  // connection. (Held apart, like the kept summary: an idle stream is mostly
  // its entry.)
  std::unique_ptr<HeldFrames> held;
  // From the end of the first connect attempt: the connections of the ref.
  std::optional<LocalServerEntry> entry;
  // Any phase: the summary of an earlier close, until it expires.
  std::unique_ptr<Kept> kept;

 private:
  Phase phase_ = Phase::AwaitingRequest;
};

}  // namespace qv
