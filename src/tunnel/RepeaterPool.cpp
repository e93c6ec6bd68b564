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
      connectTcp([this](boost::asio::any_io_executor ex, const net::StreamTarget& target,
                        boost::asio::cancellation_slot slot, net::OpenHandler done) {
        // Looked up at each attempt: the route is installed after the pool exists.
        if (ctx.requests) return ctx.requests->openTunnel(ex, target, slot, std::move(done));
        net::directStreamOpener()(ex, target, slot, std::move(done));
      }),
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
