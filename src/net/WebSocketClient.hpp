#pragma once
// A WebSocket client (RFC 6455, protocol version 13) over TCP or TLS: binary
// messages, per-message deflate offered, no subprotocol and no Origin.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/HttpClient.hpp"
#include "net/MessageChannel.hpp"

namespace qv::net {

struct WebSocketClientOptions {
  std::string host;
  uint16_t port = 0;
  std::string target;  // path and query of the upgrade request
  bool tls = false;
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // required with tls
  // Opens the byte stream to host:port (directStreamOpener() when empty). It
  // is asked for an https target with tls, else http, and the whole address
  // of the upgrade request, so a route can choose by them.
  StreamOpener open;
  // Opening (connect, TLS and upgrade) and closing handshakes end with an
  // error once these have passed.
  std::chrono::milliseconds openTimeout{30000};
  std::chrono::milliseconds closeTimeout{5000};
  // How much is masked and written to the socket at once.
  size_t writeBufferBytes = 64 * 1024;
  // Larger messages from the peer end the connection as a protocol error.
  size_t readMessageMax = 100 * 1024 * 1024;
  bool offerDeflate = true;
};

std::shared_ptr<MessageChannel> makeWebSocketClient(boost::asio::any_io_executor executor,
                                                    WebSocketClientOptions options);

}  // namespace qv::net
