#include "tunnel/RepeaterPool.hpp"

#include "logging/QvRequests.hpp"
#include "net/TlsClient.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterTransport.hpp"

namespace qv {

RepeaterPool::RepeaterPool(Context& c)
    : ctx(c),
      utils(*this),
      connectTcp(net::directTcpConnector()),
      pingInterval(c.settings.repeaterPingIntervalMs),
      reconnectInterval(c.settings.repeaterRetryIntervalMs) {
  makeTransport = [this](const RepeaterUrl& url) { return makeDefaultRepeaterTransport(*this, url); };
}

RepeaterPool::~RepeaterPool() = default;

bool RepeaterPool::isConnected() const {
  for (const auto& m : repeaterConnections)
    if (m && m->isConnected()) return true;
  return false;
}

QvRepeaterConnectionManager* RepeaterPool::manager(size_t repeaterId) const {
  return repeaterId < repeaterConnections.size() ? repeaterConnections[repeaterId].get() : nullptr;
}

std::shared_ptr<boost::asio::ssl::context> RepeaterPool::tlsContext() {
  if (ctx.requests) return ctx.requests->sharedTlsContext();
  if (!tls_) tls_ = net::makeTlsClientContext();
  return tls_;
}

}  // namespace qv
