#include "tunnel/RepeaterPool.hpp"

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
  if (!tls_) {
    auto built = net::makeTlsClientContext(net::tlsClientOptionsFromEnv());
    if (built.warning) ctx.log.print(QvLogLevel::Warning, *built.warning);
    tls_ = built.context;
  }
  return tls_;
}

}  // namespace qv
