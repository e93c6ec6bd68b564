#pragma once
// The network-log port (45954): browsers that know the current session
// token join over a WebSocket at "/<token>/" and receive a message when a
// tunnelled connection opens and when it ends. Everything else is refused.
// The server keeps its live connections and closes them all when it stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "dashboard/DashboardAccess.hpp"
#include "dashboard/NetworkLogSession.hpp"
#include "logging/QvLogger.hpp"
#include "net/AcceptLoop.hpp"
#include "records/SessionFacts.hpp"

namespace qv::dashboard {

struct NetworkLogOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 45954;
  NetworkLogSessionOptions session;
  // The origin named in the answers to plain requests.
  std::string fallbackOrigin;
  // Browsers joined at once (a dashboard tab holds one). An upgrade with
  // the token while all of them are there takes the place of the one heard
  // from longest ago, so that programs holding every place cannot keep the
  // dashboard's own page out.
  size_t joinLimit = 16;
};

class NetworkLogServer final : public NetworkLogGate {
 public:
  // `facts`: the current session token (nothing before the first allocation).
  NetworkLogServer(boost::asio::io_context& io, NetworkLogOptions options, QvLogger& log, const DashboardAccess& access,
                   const SessionFacts& facts);
  ~NetworkLogServer() override;
  NetworkLogServer(const NetworkLogServer&) = delete;
  NetworkLogServer& operator=(const NetworkLogServer&) = delete;

  boost::system::error_code listen();
  bool listening() const { return acceptor_.isOpen(); }
  // Closes the port and every connection.
  void stop();
  // Sends one text to every browser that has joined.
  void broadcast(const std::string& text);
  size_t openCount() const;

  // NetworkLogGate
  Verdict judgeUpgrade(const net::ServerRequest& request) override;
  bool hostAllowed(const net::ServerRequest& request) const override;
  net::ServerResponse plainAnswer(bool hostAllowed) const override;
  void ended(const std::shared_ptr<NetworkLogSession>& session) override;

 private:
  // Lets joined browsers go, the one heard from longest ago first, until
  // one more may join.
  void makeRoom();

  NetworkLogOptions options_;
  QvLogger& log_;
  const DashboardAccess& access_;
  const SessionFacts& facts_;
  net::AcceptLoop acceptor_;
  std::unordered_set<std::shared_ptr<NetworkLogSession>> live_;
};

}  // namespace qv::dashboard
