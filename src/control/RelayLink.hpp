#pragma once
// One relay's WebSocket and the local connections it carries. On the wire,
// every chunk a local program sends goes out as a text message holding its
// connection's id, followed by a binary message holding the chunk; a text
// message from the peer selects the connection that the binary messages
// after it are written to. Ids count from "1" per WebSocket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "control/RelayClient.hpp"
#include "logging/QvLogger.hpp"
#include "net/MessageChannel.hpp"
#include "net/WebSocketClient.hpp"

namespace qv {

struct RelayLinkOptions {
  uint16_t port = 0;
  // The page's start request, which a restart repeats.
  nlohmann::json request;
  // Where the WebSocket goes (the link opens it at start()).
  net::WebSocketClientOptions webSocket;
  // The relay stops when no chunk was read for this long, as seen by its
  // check every `idleCheckInterval`.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds idleCheckInterval{5000};
  // After the peer closed an open WebSocket, a new one follows this much later.
  std::chrono::milliseconds restartDelay{500};
  // What may wait for the WebSocket to open; a connection whose chunk would
  // exceed it is closed.
  size_t queueLimit = 4u << 20;
  // The WebSocket's own send queue: local reading pauses above the high
  // mark and resumes below the low one.
  size_t sendHighWater = 4u << 20;
  size_t sendLowWater = 1u << 20;
};

// What a link asks of the relay that made it. The relay stops every link it
// made before it goes, and a stopped link asks nothing.
class RelayLinkHooks {
 public:
  // The peer closed the open WebSocket and the restart delay has passed:
  // the relay starts again from the page's request.
  virtual void restart(const nlohmann::json& request) = 0;
  // The idle check found no activity on the port for longer than the time-out.
  virtual void idle(uint16_t port) = 0;
  // When the last chunk of any relay was read, and a chunk read now.
  virtual std::chrono::steady_clock::time_point lastActivity() const = 0;
  virtual void noteActivity() = 0;

 protected:
  ~RelayLinkHooks() = default;
};

class RelayLink : public std::enable_shared_from_this<RelayLink>, private RelayClientOwner {
 public:
  // Connecting -> Open        the WebSocket opened; what waited is sent
  //            -> Failed      the attempt failed; local data keeps waiting
  // Open       -> Restarting  the peer closed it; `restart` follows
  // any        -> Stopped     stop(): its connections are destroyed, nothing follows
  enum class State { Connecting, Open, Failed, Restarting, Stopped };

  RelayLink(boost::asio::io_context& io, RelayLinkOptions options, QvLogger& log, RelayLinkHooks& hooks);
  // Stops first: no connection it carries outlives it.
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Opens the WebSocket and starts the idle check.
  void start();
  // A local program connected to the relay's port.
  void adopt(boost::asio::ip::tcp::socket socket);
  void stop();

  State state() const { return state_; }
  size_t connectionCount() const { return conns_.size(); }

 private:
  void onOpen();
  void onClose();
  void onText(std::span<const uint8_t> message);
  void onBinary(std::span<const uint8_t> message);
  // What its local connections tell it.
  void onChunk(const std::string& id, std::span<const uint8_t> chunk) override;
  void onEnd(const std::string& id) override;
  void onBacklog(const std::string& id, bool backlogged) override;
  void sendPair(const std::string& id, std::span<const uint8_t> chunk);
  void forget(const std::string& id);
  void dropQueued(const std::string& id);
  void setClientsPaused(bool paused);
  void scheduleIdleCheck();

  boost::asio::any_io_executor executor_;
  RelayLinkOptions options_;
  QvLogger& log_;
  RelayLinkHooks& hooks_;
  std::shared_ptr<net::MessageChannel> channel_;
  State state_ = State::Connecting;
  // The last connection id given out.
  unsigned long id_ = 0;
  std::map<std::string, std::shared_ptr<RelayClient>> conns_;
  // (id, chunk) pairs waiting for the WebSocket to open, and their bytes.
  std::deque<std::pair<std::string, std::vector<uint8_t>>> buff_;
  size_t buffBytes_ = 0;
  // The connection the peer's binary messages go to.
  std::string connId_;
  bool haveConnId_ = false;
  bool clientsPaused_ = false;
  // Local connections that write too slowly: the peer's messages wait.
  std::set<std::string> backlogged_;
  boost::asio::steady_timer idleTimer_;
  boost::asio::steady_timer restartTimer_;
};

}  // namespace qv
