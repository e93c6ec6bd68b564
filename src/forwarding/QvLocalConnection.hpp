#pragma once
// One connect attempt of one tunnelled connection to its local target (or to
// a proxy): the TCP connect with its address-family fallback and time-out,
// the relay of every chunk both ways, the time-outs that end idle or silent
// connections, and the one close that sends the socket summary.
//
// Hot path: a chunk from the local socket is read into the server's one
// large buffer and copied once, into the frame that carries it to the
// repeater; a payload from the repeater is written to the socket at once and
// copied only when the socket cannot take all of it.
// No buffer is held while a connection is idle, and the four time-outs share
// one timer whose deadline is checked lazily, so a chunk costs no timer work.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "forwarding/ForwardingOptions.hpp"
#include "forwarding/LocalConnectionHooks.hpp"
#include "forwarding/SocketSummary.hpp"
#include "logging/QvLogger.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

class RepeaterLink;

struct LocalTarget {
  std::string host;
  uint16_t port = 0;
  std::string key() const { return host + ":" + std::to_string(port); }
};

class QvLocalConnection : public std::enable_shared_from_this<QvLocalConnection> {
 public:
  // The life of a connection. Every move goes through `moveTo`, which
  // refuses any move not listed here:
  //
  //   from        to          when
  //   Connecting  Open        the TCP connect succeeded
  //   Connecting  Closed      close(): after a failed attempt, or stopped while dialling
  //   Open        Lingering   close() while bytes from the tunnel still wait for the socket
  //   Open        Closed      close() with nothing left to write
  //   Open        Detached    removeAllListeners(): an abandoned handshake, gone without
  //                           a frame, a summary or a message
  //   Lingering   Closed      those bytes are out, their write failed, or the linger
  //                           limit passed
  //
  // Closed and Detached are final: the socket is gone and the owner has let
  // go of the connection (a table may still hold it for its summary).
  enum class State : uint8_t { Connecting, Open, Lingering, Closed, Detached };
  static bool canMove(State from, State to);

  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(bool success)>;
  using Callback = std::function<void()>;
  using OnData = std::function<void(std::span<const uint8_t> chunk)>;

  // Largest chunk read from a local socket into one frame.
  static constexpr size_t READ_CHUNK_MAX = 64 * 1024;

  // `options` and `hooks` belong to the owner, which outlives the
  // connection's work. `dashboardProxyFlag` is the open message's `proxy`
  // (left out when unset).
  QvLocalConnection(boost::asio::io_context& io, const LocalConnectionOptions& options, QvLogger& log,
                    LocalConnectionHooks& hooks, LocalTarget target, bool throughProxy,
                    std::optional<ProxyRecord> proxy, uint32_t ref, std::optional<bool> dashboardProxyFlag);
  ~QvLocalConnection();
  QvLocalConnection(const QvLocalConnection&) = delete;
  QvLocalConnection& operator=(const QvLocalConnection&) = delete;

  uint32_t ref;
  size_t repeaterId = 0;
  // The way to the repeater: every frame of this ref goes out through it.
  std::weak_ptr<RepeaterLink> repeaterLink;

  // Connects with the preferred address family, then once with the other
  // one when the first is refused or the name has no address of it.
  void connect(Done done);

  // Relays every chunk read from the socket to the repeater as one CODE_DATA
  // frame on this ref (dropped while the repeater is not connected); `end`
  // runs when the socket ends or closes, and when the no-answer timer fires.
  void relay(Callback end);
  // Every chunk to `onData` instead (valid during the call only).
  void read(OnData onData, Callback end);
  // The next chunk only; `end` (when given) as for `read`.
  void readOnce(OnData onData, Callback end = {});
  // From inside an `onData` call: every later chunk is relayed as `relay`
  // does; `chunk` relays one chunk (bytes already read) the same way.
  void relayFromNow() { readMode_ = ReadMode::Relay; }
  void relayChunk(std::span<const uint8_t> chunk);

  // Writes at once whatever the socket holds; `written` runs once the bytes
  // have gone to the socket. Both clear the write timer and re-arm the
  // no-answer timer.
  void write(std::span<const uint8_t> bytes, Callback written = {});
  void writeDirect(std::span<const uint8_t> bytes, Callback written = {}) { write(bytes, std::move(written)); }

  // The idle time-out (reset by every read and write) and the timer for the
  // first write from the tunnel after the connect.
  void timeout(std::chrono::milliseconds limit, Callback onIdle);
  void setWriteTimeout(std::chrono::milliseconds limit, Callback onTimer);

  // CODE_END to the repeater (while it is connected), then close.
  void endConnection();
  // The same, with `error` as the reason in the summary: the tunnel side of
  // the connection failed.
  void endWithError(SystemSocketError error);
  // The one close: summary, counters, dashboard message, CODE_SOCKET_SUMMARY,
  // then the socket goes (after what was queued for it has been written).
  void close(CloseReason reason = CloseReason::None);
  // Closes as failed with `error` (a proxy refused the tunnel).
  void closeWithError(SocketSummaryError error);

  nlohmann::ordered_json getSocketSummaryData();
  // The peer's address while the socket is open.
  std::optional<std::string> getAddrInfo() const;
  void setNTLMAuth() { summary_.ntlm = true; }
  // Detaches from the socket without any frame, summary or message (an
  // abandoned handshake).
  void removeAllListeners();

  State state() const { return state_; }
  // Closed by close(), whether or not its last bytes are out yet.
  bool isClosed() const { return state_ == State::Lingering || state_ == State::Closed; }
  const LocalTarget& target() const { return target_; }
  // host:port of what was dialled (the proxy when through one).
  std::string dialledKey() const { return dialHost() + ":" + std::to_string(dialPort_); }
  // What is dialled: the proxy when through one, else the target.
  const std::string& dialHost() const { return throughProxy_ && proxy_ ? proxy_->host : target_.host; }
  // Bytes accepted for the socket and not yet written to it.
  size_t queuedBytes() const { return queued_; }

  // Resumes reading after the repeater connection's queue drained: in a
  // later turn of the loop, or (`Now`) here, from a handler of its own.
  void resumeAfterDrain();
  void resumeAfterDrainNow();

 private:
  bool endDrainPause();
  enum class ReadMode : uint8_t { None, Relay, Callback, Once };
  enum class ReadStep { More, Wait, Stop };
  enum class PerfState : uint8_t { Off, AwaitFirst, Scanning };
  friend class LocalConnectionSet;

  void attempt(int number, int family);
  void dial(const boost::asio::ip::tcp::endpoint& endpoint, unsigned generation);
  void onAttemptFailed(SystemSocketError error);
  void onConnectTimeout();
  void failConnect(SocketSummaryError error);
  void onConnected(const boost::asio::ip::tcp::endpoint& peer);
  long connectTimeoutMs(std::string* secondsText) const;

  void startReading();
  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  ReadStep readChunk();
  void afterChunk(std::span<const uint8_t> chunk);
  void onPeerEnded();
  void onSocketError(const boost::system::error_code& ec, const char* syscall);
  void onWriteAfterClose();
  void onSocketClosed();

  void startFlush();
  void onFlushed(const boost::system::error_code& ec, size_t bytes);
  void setQueued(size_t bytes);
  void runWrittenCallbacks();
  void endLinger();
  // Lets the socket go (ending our side first when `halfClose`), and with it
  // the buffers and the timer; the owner lets go of the connection.
  void finishTeardown(bool halfClose);
  bool moveTo(State next);

  void noteWrite();
  void armWatchdog();
  void onWatchdog();

  void checkPerf(std::span<const uint8_t> chunk);
  void sendChunk(RepeaterLink& link, std::span<const uint8_t> chunk);
  void sendSummaryFrame(const nlohmann::ordered_json& summary);
  // The link while its connection is open, else null.
  RepeaterLink* openLink() const;
  void refreshSummary();

  const LocalConnectionOptions& options_;
  QvLogger& log_;
  LocalConnectionHooks& hooks_;
  LocalTarget target_;
  // Only connections through a proxy have one; held apart to keep the others small.
  std::unique_ptr<const ProxyRecord> proxy_;

  // Bound to the loop's own executor type: smaller than the type-erased
  // one, in the connection and in each pending operation.
  using Executor = boost::asio::io_context::executor_type;
  boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> socket_;
  std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    Executor>
      timer_;
  SocketSummary summary_;
  Clock::time_point created_;

  // Connect: `done_` is pending while an attempt is under way.
  Done done_;
  Clock::time_point connectDeadline_;

  // Reading.
  Callback end_;
  OnData onData_;
  size_t perfBytes_ = 0;

  // Writing: `writing` is on its way to the socket, `pending` collects
  // what arrives meanwhile. Both are empty (no capacity) while idle.
  struct Outgoing {
    std::vector<uint8_t> writing;
    std::vector<uint8_t> pending;
    std::vector<std::pair<uint64_t, Callback>> writtenCallbacks;
  };
  // Made at the first write: a connection that only waits holds none.
  std::unique_ptr<Outgoing> out_;
  Outgoing& out() {
    if (!out_) out_ = std::make_unique<Outgoing>();
    return *out_;
  }
  bool hasPending() const { return out_ && !out_->pending.empty(); }
  size_t queued_ = 0;
  uint64_t accepted_ = 0;
  uint64_t flushed_ = 0;

  // Time-outs, all on `timer_`.
  Clock::time_point lastActivity_;
  std::chrono::milliseconds idleLimit_{0};
  Callback onIdle_;
  Clock::time_point writeDeadline_;
  Callback onWriteTimer_;
  Clock::time_point readDeadline_;
  std::chrono::milliseconds readLimit_{0};
  Clock::time_point lingerDeadline_;
  Clock::time_point timerDeadline_;

  // The small fields together (an idle connection is mostly this object).
  unsigned connectGeneration_ = 0;
  // Its place in the owner's set of live connections.
  uint32_t liveSlot_ = UINT32_MAX;
  uint16_t dialPort_ = 0;
  State state_ = State::Connecting;
  ReadMode readMode_ = ReadMode::None;
  PerfState perf_ = PerfState::Off;
  uint8_t attempt_ = 0;
  bool throughProxy_;
  // The local side ended its half; ours stays open for what the tunnel sends.
  bool peerEnded_ = false;
  // A write failed and its report is on its way: the socket is not read
  // meanwhile, or the end that follows a reset would hide the error.
  bool writeFailed_ = false;
  bool waitPending_ = false;
  bool pausedForDrain_ = false;
  bool flushing_ = false;
  bool writeTimerArmed_ = false;
  bool readTimerArmed_ = false;
  bool timerPending_ = false;
};

}  // namespace qv
