#pragma once
// The transports a repeater connection can run on.

#include <memory>

#include "net/MessageChannel.hpp"
#include "tunnel/RepeaterUrl.hpp"

namespace qv {

class RepeaterPool;

// A WebSocket for "wss" and "ws", the HTTP fallback (QvSseSocket) for
// "https" and "http", each through the pool's route and TLS context.
std::shared_ptr<net::MessageChannel> makeDefaultRepeaterTransport(RepeaterPool& pool, const RepeaterUrl& url);

}  // namespace qv
