#pragma once
// One connection to the network-log port: an HTTP request that is refused,
// or a browser's WebSocket that, once it named the session token, receives
// every network-log message until one side closes it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/HttpServer.hpp"

namespace qv::dashboard {

// What a session asks of its server.
class NetworkLogGate {
 public:
  virtual ~NetworkLogGate() = default;
  enum class Verdict { Accept, Unauthorized, BadHost };
  // Whether this upgrade request may join the stream; one that may, while
  // every place is taken, takes the place of the browser heard from
  // longest ago.
  virtual Verdict judgeUpgrade(const net::ServerRequest& request) = 0;
  // Whether a plain request was addressed to this machine.
  virtual bool hostAllowed(const net::ServerRequest& request) const = 0;
  // The answer to an ordinary HTTP request.
  virtual net::ServerResponse plainAnswer(bool hostAllowed) const = 0;
  // The session has ended (the server forgets it).
  virtual void ended(const std::shared_ptr<class NetworkLogSession>& session) = 0;
};

struct NetworkLogSessionOptions {
  std::chrono::milliseconds readTimeout{60000};
  size_t headerLimit = 8192;
  // A browser that lets more than this many bytes pile up is dropped.
  size_t queueLimit = 4u << 20;
  // The page never sends a message here; one longer than this closes the
  // WebSocket (1009) rather than being buffered.
  size_t messageLimit = 4096;
};

// Its life:
//   Reading   -> Answering   (a plain request, or a refused upgrade)
//             -> Upgrading   (an upgrade with the token)
//             -> Closed      (the peer left, the time-out passed)
//   Answering -> Closed      (the answer is written)
//   Upgrading -> Open        (the handshake is done)
//             -> Closed      (it failed)
//   Open      -> Closed      (either side closed, a write failed, the queue overflowed)
// and from every state -> Closed when the server stops.
class NetworkLogSession : public std::enable_shared_from_this<NetworkLogSession> {
 public:
  enum class State { Reading, Answering, Upgrading, Open, Closed };

  NetworkLogSession(boost::asio::ip::tcp::socket socket, NetworkLogSessionOptions options, NetworkLogGate& gate);

  void start();
  // Queues one message; false when it could not be (not open, or dropped).
  bool send(std::shared_ptr<const std::string> message);
  void stop();
  State state() const { return state_; }
  // It holds a WebSocket, or is about to.
  bool joined() const { return state_ == State::Upgrading || state_ == State::Open; }
  // When it joined, or last sent anything (a message, a ping or a pong),
  // whichever came later.
  std::chrono::steady_clock::time_point lastHeard() const { return lastHeard_; }

 private:
  void onRequest(const boost::system::error_code& ec);
  void answerPlain(net::ServerResponse response);
  void refuseRaw(const std::string& line);
  void upgrade();
  void readFrames();
  void writeNext();
  void finish();

  NetworkLogSessionOptions options_;
  NetworkLogGate& gate_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<net::ServerResponse> response_;
  std::shared_ptr<std::string> raw_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  State state_ = State::Reading;
  std::chrono::steady_clock::time_point lastHeard_{};
};

}  // namespace qv::dashboard
