#pragma once
// What the repeater connections of this process have seen: the last ping
// sent and the last pong received on any of them (the pong limit and the
// event trace read them), and whether the first backup-ping signal has asked
// for a new allocation. Written only by the tunnel (the repeater pool and
// its managers); the events read it through a `const&`.

#include <chrono>
#include <optional>

namespace qv {

struct TunnelFacts {
  std::optional<std::chrono::steady_clock::time_point> lastPingSentTime;
  std::optional<std::chrono::steady_clock::time_point> lastReceivedPong;
  bool onlyGantrelStarted = false;
};

}  // namespace qv
