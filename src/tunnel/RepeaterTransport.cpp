/*
 * Chooses the transport for one connection attempt by the URL's protocol and fills its options
 * from the pool: its executor, its TLS context for secure protocols only, and connectHttp or
 * connectTcp as the way to open the connection.
 */
#include "tunnel/RepeaterTransport.hpp"

#include "net/WebSocketClient.hpp"
#include "tunnel/QvSseSocket.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace qv {

std::shared_ptr<net::MessageChannel> makeDefaultRepeaterTransport(RepeaterPool& pool, const RepeaterUrl& url) {
  if (!url.isWebSocket()) {
    SseSocketOptions o;
    o.url = url;
    if (url.isSecure()) o.tlsContext = pool.tlsContext();
    o.open = pool.connectHttp;
    return std::make_shared<QvSseSocket>(pool.io().get_executor(), std::move(o), pool.log());
  }
  net::WebSocketClientOptions o;
  o.host = url.host;
  o.port = url.port;
  o.target = url.target;
  o.tls = url.isSecure();
  if (o.tls) o.tlsContext = pool.tlsContext();
  o.open = pool.connectTcp;
  o.writeBufferBytes = 256 * 1024;
  return net::makeWebSocketClient(pool.io().get_executor(), std::move(o));
}

}  // namespace qv
