/*
 * Builds the managers and connections of the repeaters and passes their calls on to the session,
 * telemetry and local forwarding. A manager's index in repeaterConnections is its repeater id, so
 * a released manager leaves a null place behind and lookups have to expect one. A retired manager
 * is released once its connection ends or its last tunnelled connection is gone. That release is
 * posted to the io_context, and the posted work checks alive_ before it touches the pool.
 */
#include "tunnel/RepeaterPool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "net/TlsClient.hpp"
#include "records/RunIdentity.hpp"
#include "records/TunnelSwitches.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterTransport.hpp"

namespace qv {

RepeaterPoolOptions RepeaterPoolOptions::from(const Settings& settings) {
  // The values are matched by position: ping interval first, then reconnect interval, as the
  // struct declares them.
  return {std::chrono::milliseconds(settings.repeaterPingIntervalMs),
          std::chrono::milliseconds(settings.repeaterRetryIntervalMs)};
}

// The two openers look up peers_.routes at each call and capture this, so a copy of them must not
// be called after the pool is gone. utils is built before the private members, so its constructor
// must not use them through the reference it gets.
RepeaterPool::RepeaterPool(boost::asio::io_context& io, RepeaterPoolOptions options, const RepeaterConfig& config,
                           const AccessKey& key, const RunIdentity& identity, const TunnelSwitches& switches,
                           const SessionFacts& facts, TunnelFacts& tunnelFacts, QvLogger& log,
                           TunnelledStreams& streams, TunnelPeers peers)
    : utils(*this),
      connectTcp([this](boost::asio::any_io_executor ex, const net::StreamTarget& target,
                        boost::asio::cancellation_slot slot,
                        net::OpenHandler done) { peers_.routes.openTunnel(ex, target, slot, std::move(done)); }),
      connectHttp([this](boost::asio::any_io_executor ex, const net::StreamTarget& target,
                         boost::asio::cancellation_slot slot,
                         net::OpenHandler done) { peers_.routes.openStream(ex, target, slot, std::move(done)); }),
      pingInterval(options.pingInterval),
      reconnectInterval(options.reconnectInterval),
      io_(io),
      config_(config),
      key_(key),
      identity_(identity),
      switches_(switches),
      facts_(facts),
      tunnelFacts_(tunnelFacts),
      log_(log),
      streams_(streams),
      peers_(peers) {
  makeTransport = [this](const RepeaterUrl& url) { return makeDefaultRepeaterTransport(*this, url); };
}

// alive_ is declared last and therefore destroyed first, which makes posted work that still waits
// see it as expired.
RepeaterPool::~RepeaterPool() = default;

std::shared_ptr<QvRepeaterConnection> RepeaterPool::makeConnection(const std::string& repeaterHost, bool backup) {
  // latestProtocol_ goes to each connection made here, so they share one record of the protocol
  // order. The cast is needed because the hooks are a private base, which make_shared could not
  // convert to.
  return std::make_shared<QvRepeaterConnection>(io_, RepeaterConnectionOptions{repeaterHost, backup, reconnectInterval},
                                                config_, latestProtocol_, key_, identity_, switches_, facts_, log_,
                                                static_cast<RepeaterConnectionHooks&>(*this));
}

// The id is the list's present size, so append each manager before making the next, or two would
// get the same id. With places 0 and 1 taken, even if one is empty, the new id is 2.
std::shared_ptr<QvRepeaterConnectionManager> RepeaterPool::makeManager(const std::string& repeaterAddress,
                                                                       bool backup) {
  return std::make_shared<QvRepeaterConnectionManager>(
      io_, RepeaterManagerOptions{repeaterAddress, repeaterConnections.size(), backup, pingInterval}, tunnelFacts_,
      static_cast<RepeaterManagerHooks&>(*this));
}

// Empty places are skipped; a retired manager still counts while its connection is open.
bool RepeaterPool::isConnected() const {
  for (const auto& m : repeaterConnections)
    if (m && m->isConnected()) return true;
  return false;
}

// Null means either an id past the end or a place whose manager was released.
QvRepeaterConnectionManager* RepeaterPool::manager(size_t repeaterId) const {
  return repeaterId < repeaterConnections.size() ? repeaterConnections[repeaterId].get() : nullptr;
}

// The routes are asked at each call, so a shared context that appears later takes over from the
// pool's own, which is created at first need and then reused.
std::shared_ptr<boost::asio::ssl::context> RepeaterPool::tlsContext() {
  if (auto shared = peers_.routes.tlsContext()) return shared;
  if (!tls_) tls_ = net::makeTlsClientContext();
  return tls_;
}

std::shared_ptr<net::MessageChannel> RepeaterPool::openTransport(const RepeaterUrl& url) { return makeTransport(url); }

void RepeaterPool::repeaterOpened() { peers_.session.onRepeaterConnection(); }

// Returns whether the host had a count before this call: the first disconnect stores 1 and gives
// false, the second stores 2 and gives true. Managers with the same host share the count.
bool RepeaterPool::countDisconnect(const std::string& repeaterHost) {
  if (repeatersHealth.contains(repeaterHost)) {
    auto& d = repeatersHealth[repeaterHost]["disconnects"];
    d = d.get<int>() + 1;
    return true;
  }
  repeatersHealth[repeaterHost] = {{"disconnects", 1}};
  return false;
}

void RepeaterPool::repeaterDisconnected() { peers_.session.onRepeaterDisconnection(); }

void RepeaterPool::retriesUsedUp(nlohmann::ordered_json event) { peers_.telemetry.pushToTavix(std::move(event)); }

std::shared_ptr<QvRepeaterConnection> RepeaterPool::newConnection(const std::string& repeaterHost, bool backup) {
  return makeConnection(repeaterHost, backup);
}

void RepeaterPool::frameReceived(size_t repeaterId, std::span<const uint8_t> frame) {
  gotTerminalData(repeaterId, frame);
}

void RepeaterPool::pingServiceStopped(size_t repeaterId) { streams_.dropRepeaterId(repeaterId); }

void RepeaterPool::connectionGaveUp(nlohmann::ordered_json record) {
  peers_.telemetry.postLogsToMurlox(std::move(record), "analytics_log", "zazavaRezivu-notConnected", true);
  peers_.session.repeaterFailureHookFn();
}

void RepeaterPool::refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) {
  streams_.refSendFailed(repeaterId, ref, code);
}

void RepeaterPool::retiredConnectionEnded(size_t repeaterId) {
  // Not from inside the connection's or the manager's own call.
  boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_), repeaterId] {
    // Releasing may drop the last reference to the manager, which must not happen while its own
    // method is still running.
    if (!alive.expired()) releaseRetired(repeaterId);
  });
}

QvRepeaterConnectionManager* RepeaterPool::retiredManager(size_t repeaterId) const {
  auto* m = manager(repeaterId);
  return m && m->retired() ? m : nullptr;
}

// May be called for any repeater id; a manager that is not retired keeps its connection when its
// streams end.
void RepeaterPool::tunnelledConnectionsEnded(size_t repeaterId) {
  if (retiredManager(repeaterId)) closeRetiredWhenIdle(repeaterId);
}

void RepeaterPool::closeRetiredWhenIdle(size_t repeaterId) {
  // Checked after what is under way has run: the last connection's final
  // frames (its END follows its socket's close on the next turn) go out on
  // the retired connection first.
  boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_), repeaterId] {
    if (alive.expired()) return;
    // The second post puts the check behind handlers that the first turn's work has queued.
    boost::asio::post(io_, [this, alive, repeaterId] {
      if (alive.expired() || !retiredManager(repeaterId)) return;
      // Asked this late so that a connection still in use keeps the manager. If several checks
      // were queued, the first to release empties the place and the others return above.
      if (streams_.hasTunnelledConnections(repeaterId)) return;
      releaseRetired(repeaterId);
    });
  });
}

void RepeaterPool::releaseRetired(size_t repeaterId) {
  if (!retiredManager(repeaterId)) return;
  // Its place stays empty: repeater ids never change.
  auto m = std::move(repeaterConnections[repeaterId]);
  // Emptied before the close below, so a call that comes back during it finds no manager under
  // this id. The local m keeps the manager alive until the close returns.
  repeaterConnections[repeaterId] = nullptr;
  m->closeRepeaterConnection();
}

// Differs from the list's size once a manager has been released: three places with one empty give
// 2, while the next id is still 3.
size_t RepeaterPool::managerCount() const {
  return static_cast<size_t>(std::count_if(repeaterConnections.begin(), repeaterConnections.end(),
                                           [](const auto& m) { return m != nullptr; }));
}

void RepeaterPool::resetProtocol() { latestProtocol_.reset(); }

namespace {

// Connects without a proxy for both kinds of stream. Its null TLS context makes
// RepeaterPool::tlsContext() fall back to the pool's own.
class DirectRoutes final : public RepeaterRoutes {
 public:
  void openTunnel(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override {
    net::directStreamOpener()(ex, target, slot, std::move(done));
  }
  void openStream(boost::asio::any_io_executor ex, const net::StreamTarget& target, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) override {
    net::directStreamOpener()(ex, target, slot, std::move(done));
  }
  std::shared_ptr<boost::asio::ssl::context> tlsContext() override { return nullptr; }
};

}  // namespace

RepeaterRoutes& directRepeaterRoutes() {
  // One object without state serves all callers; as a function-local static it is created at first
  // use and lives until the program exits, so references to it may be kept.
  static DirectRoutes routes;
  return routes;
}

}  // namespace qv
