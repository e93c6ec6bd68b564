#pragma once
// One connection of a diagnostics probe: a TCP socket to a target or a
// proxy, TLS over it where the probe asks for it, the probe's idle limit and
// its deadline. Every wait on it ends: with progress, with the peer's end,
// with a failure, when the idle limit or the deadline passes, or when its
// owner stops it.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "debugutil/DebugRecord.hpp"

namespace qv {

// The latest moment a probe may still be waiting; none: only the idle limit
// (and, while connecting, the system) bounds it.
using ProbeDeadline = std::optional<std::chrono::steady_clock::time_point>;

class ProbeConnection : public std::enable_shared_from_this<ProbeConnection> {
 public:
  // The connection's life, one state at a time:
  //   Fresh -> Connecting -> Open        connect()
  //   Open -> Securing -> Open           secure(): TLS from then on
  //   Open -> Ending                     end(): our side is done, the peer's end is awaited
  //   any -> Closed                      close(): the peer's end, a failure, the idle
  //                                      limit or deadline (TimedOut), stop (Stopped)
  enum class State { Fresh, Connecting, Open, Securing, Ending, Closed };
  enum class Closing { None, Done, TimedOut, Stopped };

  // What the TLS handshake checks.
  enum class TlsChecks {
    Full,       // chain and host name, with server name indication (the HTTP client's usual)
    ChainOnly,  // the chain only, no server name indication; the caller checks the name
    None,       // nothing (looking past a TLS-inspecting proxy)
  };

  using Result = std::optional<ProbeFailure>;  // nothing: success
  // (The waiting operations take their texts by value: they outlive the
  // caller's expression.)

  ProbeConnection(boost::asio::any_io_executor ex, std::chrono::milliseconds idleLimit, ProbeDeadline deadline);

  // Resolves the host and connects to the first of its addresses that answers.
  boost::asio::awaitable<Result> connect(std::string host, std::string port);
  // From now on, the connection closes once it has been idle for the limit.
  void startIdleLimit();
  // TLS over the connection, against the trusted certificates of `tls`.
  boost::asio::awaitable<Result> secure(boost::asio::ssl::context& tls, TlsChecks checks, std::string host);
  // After a ChainOnly handshake: whether the certificate names `host` (a
  // name or an address); `shownTarget` is the host:port the failure names.
  Result checkPeerName(const std::string& host, const std::string& shownTarget);
  boost::asio::awaitable<Result> write(std::string bytes);
  // The next bytes the peer sent; the peer's end is a failure with
  // boost::asio::error::eof.
  boost::asio::awaitable<Result> readSome(std::string& chunk);
  // Ends our side and waits for the peer's end (bytes that still come are
  // dropped); a failure only when the wait timed out or was stopped.
  boost::asio::awaitable<Result> end();
  void close(Closing why);

  State state() const { return state_; }
  Closing closing() const { return closing_; }
  bool stopped() const { return closing_ == Closing::Stopped; }

 private:
  Result closedFailure() const;
  void touch();
  void armTimer();
  void onTimer();
  std::optional<std::chrono::steady_clock::time_point> due() const;

  State state_ = State::Fresh;
  Closing closing_ = Closing::None;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds idleLimit_;
  ProbeDeadline deadline_;
  std::optional<std::chrono::steady_clock::time_point> idleDue_;
  boost::asio::ip::tcp::endpoint tried_;
  std::array<char, 16 * 1024> buffer_{};
};

}  // namespace qv
