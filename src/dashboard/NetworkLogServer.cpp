/*
 * Accepts connections on the log port, keeps them in one set and sends messages to those that are
 * open. It is also the gate its sessions call: they ask it to judge an upgrade or supply a plain
 * answer, and report through ended when they close. The set holds a reference to each session from
 * accept until that report, so code that walks the set must allow for it shrinking whenever a
 * session closes.
 */
#include "dashboard/NetworkLogServer.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <vector>

namespace qv::dashboard {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

}  // namespace

NetworkLogServer::NetworkLogServer(boost::asio::io_context& io, NetworkLogOptions options, QvLogger& log,
                                   const DashboardAccess& access, const SessionFacts& facts)
    : options_(std::move(options)), log_(log), access_(access), facts_(facts), acceptor_(io) {}

// Sessions keep a reference to this gate. Stopping marks them Closed, so their pending handlers
// return without calling it.
NetworkLogServer::~NetworkLogServer() { stop(); }

boost::system::error_code NetworkLogServer::listen() {
  if (auto ec = acceptor_.listen(options_.host, options_.port)) return ec;
  acceptor_.start([this](tcp::socket socket) {
    auto session = std::make_shared<NetworkLogSession>(std::move(socket), options_.session, *this);
    live_.insert(session);
    session->start();
  });
  return {};
}

void NetworkLogServer::stop() {
  acceptor_.close();
  // Moved out first because each session's stop calls ended, which would otherwise erase from the
  // set being walked.
  auto live = std::move(live_);
  live_.clear();
  for (const auto& session : live) session->stop();
}

void NetworkLogServer::broadcast(const std::string& text) {
  auto message = std::make_shared<const std::string>(text);
  // A session that fails leaves the set while it is walked.
  std::vector<std::shared_ptr<NetworkLogSession>> open;
  for (const auto& session : live_)
    if (session->state() == NetworkLogSession::State::Open) open.push_back(session);
  for (const auto& session : open)
    if (!session->send(message)) log_.verbose("Error sending to WS");
}

size_t NetworkLogServer::openCount() const {
  size_t n = 0;
  for (const auto& session : live_)
    if (session->state() == NetworkLogSession::State::Open) ++n;
  return n;
}

// The order matters: makeRoom runs last, so a request refused for its host, origin or token never
// costs a joined browser its place.
NetworkLogGate::Verdict NetworkLogServer::judgeUpgrade(const net::ServerRequest& request) {
  if (!hostAllowed(request)) return Verdict::BadHost;
  if (access_.refusesUpgradeOrigin(request)) return Verdict::Unauthorized;
  const auto& token = facts_.uniqueSessionId;
  // An empty token would make "//" a valid path, so it is refused like a missing one.
  if (!token || token->empty()) return Verdict::Unauthorized;
  const std::string_view target = request.target();
  // The query is cut off: for token abc, "/abc/?x=1" matches and "/abc" does not.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/" + *token + "/") return Verdict::Unauthorized;
  makeRoom();
  return Verdict::Accept;
}

void NetworkLogServer::makeRoom() {
  for (;;) {
    std::shared_ptr<NetworkLogSession> idlest;
    size_t joined = 0;
    for (const auto& session : live_) {
      if (!session->joined()) continue;
      ++joined;
      if (!idlest || session->lastHeard() < idlest->lastHeard()) idlest = session;
    }
    // With a limit of 16 and 16 joined, one is stopped, then the next pass counts 15 and returns.
    if (joined < options_.joinLimit || !idlest) return;
    // It leaves the set as it stops.
    idlest->stop();
  }
}

bool NetworkLogServer::hostAllowed(const net::ServerRequest& request) const {
  return access_.isAddressedHere(request, options_.port);
}

net::ServerResponse NetworkLogServer::plainAnswer(bool /*hostAllowed*/) const {
  net::ServerResponse response;
  response.result(400);
  response.set(http::field::access_control_allow_origin, options_.fallbackOrigin);
  response.set(http::field::access_control_allow_methods, "GET,POST");
  response.set(http::field::access_control_allow_headers, "Content-Type");
  response.set("X-Frame-Options", "DENY");
  response.set(http::field::cache_control, "no-store, max-age=0");
  response.set(http::field::content_type, "text/html");
  response.body() = "This is an internal server for Quorvane Local";
  return response;
}

void NetworkLogServer::ended(const std::shared_ptr<NetworkLogSession>& session) { live_.erase(session); }

}  // namespace qv::dashboard
