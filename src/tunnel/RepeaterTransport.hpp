#pragma once
// The transports a repeater connection can run on.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "net/MessageChannel.hpp"
#include "tunnel/RepeaterUrl.hpp"

namespace qv {

class RepeaterPool;

// A WebSocket for "wss" and "ws"; for the HTTP protocols, a transport that
// reports a failed attempt (an error, then a close) until the HTTP fallback
// is there.
std::shared_ptr<net::MessageChannel> makeDefaultRepeaterTransport(RepeaterPool& pool, const RepeaterUrl& url);

// A transport that cannot open: once started it reports the error and then
// a close, as a failing HTTP fallback transport does.
std::shared_ptr<net::MessageChannel> makeFailingTransport(boost::asio::any_io_executor executor, std::string message);

}  // namespace qv
