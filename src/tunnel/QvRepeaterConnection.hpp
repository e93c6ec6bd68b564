#pragma once
// One connection from the client to one repeater: it picks the transport for
// its current protocol, moves on to the next protocol when an attempt fails,
// reopens at once when the repeater closes an open connection, retries failed
// attempts on a timer and gives up after a number of retries. It writes
// tunnel frames and announces the forwarded hosts after every open.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/AccessKey.hpp"
#include "net/MessageChannel.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RepeaterProtocol.hpp"
#include "records/RunIdentity.hpp"
#include "records/TunnelSwitches.hpp"
#include "tunnel/LatestProtocol.hpp"
#include "tunnel/RepeaterUrl.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

class QvLogger;

inline constexpr std::chrono::milliseconds RECONNECT_INTERVAL{3000};
inline constexpr int MAX_RETRY_COUNT = 10;

// What `onerror` reports: why (a transport error, or a frame on ref 1 or
// another ref that could not be sent) and the error's message.
struct RepeaterConnectionError {
  enum class Reason : uint8_t { Connection, Ping, Write };
  Reason reason = Reason::Connection;
  std::string error;
  // For Ping and Write: the frame's ref, the system error, and whether only
  // that ref's frames were lost while the connection stays open (the HTTP
  // fallback sends each ref over a queue of its own).
  uint32_t ref = 0;
  boost::system::error_code code;
  bool refLost = false;
};

// What one connection is: its repeater, whether that is a backup repeater,
// and the wait between failed attempts.
struct RepeaterConnectionOptions {
  std::string repeaterHost;
  bool backupRepeater = false;
  std::chrono::milliseconds reconnectInterval = RECONNECT_INTERVAL;
};

// The calls a connection makes into the parts around it (the repeater pool
// provides them).
class RepeaterConnectionHooks {
 public:
  // The transport of one attempt.
  virtual std::shared_ptr<net::MessageChannel> openTransport(const RepeaterUrl& url) = 0;
  // An attempt opened.
  virtual void repeaterOpened() = 0;
  // The repeater (or the network) ended an open connection to the host: the
  // disconnect is counted; true when the host had disconnected before.
  virtual bool countDisconnect(const std::string& repeaterHost) = 0;
  virtual void repeaterDisconnected() = 0;
  // The retries are used up: the event that tells the service.
  virtual void retriesUsedUp(nlohmann::ordered_json event) = 0;

 protected:
  ~RepeaterConnectionHooks() = default;
};

class QvRepeaterConnection : public std::enable_shared_from_this<QvRepeaterConnection> {
 public:
  // The life of a connection. Every move goes through `moveTo`, which
  // refuses any move not listed here:
  //
  //   Idle -> Connecting             connect()
  //   Connecting -> Open             the attempt's transport opened
  //   Connecting -> AttemptFailed    it failed before opening; the retry loop runs
  //   Open -> Severed                the open transport reported an error; the retry loop
  //                                  runs (and the close that follows reopens at once)
  //   AttemptFailed, Severed -> GaveUp
  //                                  the retry loop found the retries used up (`onfailure`;
  //                                  the owner closes the connection)
  //   Connecting, Open, AttemptFailed, Severed, GaveUp, Discarded -> Reopening
  //                                  a remote close, forceReconnect() or a retry: the
  //                                  transport is cleaned up first
  //   Reopening -> Connecting        the old transport is gone: the next attempt starts
  //   Connecting, Open, AttemptFailed, Severed, GaveUp -> Discarded
  //                                  discardReconnect(): the transport stays for what is in
  //                                  flight, unattended
  //   every state with a transport -> Closing
  //                                  close(): the transport is cleaned up, nothing follows
  //   Closing -> Closed              the transport is gone
  //   Idle -> Closed                 close() before any attempt
  //
  // Closed is final: nothing revives a closed connection. The retry loop's
  // timer is not part of the state: it keeps running while a retry's
  // attempt connects and opens, until its next tick sees the connection open.
  enum class State : uint8_t {
    Idle,
    Connecting,
    Open,
    AttemptFailed,
    Severed,
    GaveUp,
    Discarded,
    Reopening,
    Closing,
    Closed
  };
  static bool canMove(State from, State to);

  // Each attempt reads the connection settings (the protocol order, the
  // URL's ports, the host announcement), the access key's credential, the
  // state record (the versions of the URL) and the session's facts (its user
  // id). A connection starts at the protocol of the latest attempt of any
  // connection and reports each of its own attempts to `latest`.
  QvRepeaterConnection(boost::asio::io_context& io, RepeaterConnectionOptions options, const RepeaterConfig& config,
                       LatestProtocol& latest, const AccessKey& key, const RunIdentity& identity,
                       const TunnelSwitches& switches, const SessionFacts& facts, QvLogger& log,
                       RepeaterConnectionHooks& hooks);
  ~QvRepeaterConnection();
  QvRepeaterConnection(const QvRepeaterConnection&) = delete;
  QvRepeaterConnection& operator=(const QvRepeaterConnection&) = delete;

  // Starts an attempt; the retry loop passes its count.
  void connect(int startCount = 0);
  // Sends one frame while the connection is open, else drops it. A ping on
  // a backup repeater's connection goes out as a backup ping.
  void write(uint32_t ref, uint16_t code, std::span<const uint8_t> payload = {});
  void write(uint32_t ref, uint16_t code, std::string_view text) { write(ref, code, asBytes(text)); }
  // For writers that read their payload straight into the frame: a buffer
  // with the capacity of an earlier frame, and the send of a frame built in
  // it (header included). Dropped unless the connection is open.
  std::vector<uint8_t> acquireFrameBuffer();
  void sendFrame(std::vector<uint8_t> frame);
  // A frame sent from the caller's bytes, when the transport can take it
  // without queueing (else false: the caller builds it and sends it).
  bool trySendNow(uint32_t ref, uint16_t code, std::span<const uint8_t> payload);
  bool isAlive() const;
  // Drops the current attempt and connects again at once.
  void forceReconnect();
  // Leaves the transport open for what is still in flight, but stops
  // reacting to its errors and close and never reconnects; only
  // `ondiscardedclose` hears of its end.
  void discardReconnect();
  // Closes for good.
  void close();

  // Events to the owner.
  std::function<void()> onopen;
  // The frame's bytes are valid during the call only.
  std::function<void(std::span<const uint8_t> frame)> onmessage;
  std::function<void()> onreconnect;
  std::function<void(const RepeaterConnectionError&)> onerror;
  std::function<void()> onfailure;
  // A discarded transport ended (the repeater closed it, or its network
  // failed); once.
  std::function<void()> ondiscardedclose;
  void removeCallbacks();

  // Back-pressure for local forwarding. Bytes queued for the repeater and
  // not yet written; `ondrain` runs each time they fall below the low-water
  // mark (0: never). Reading from the repeater can be paused; the setting
  // carries over to the transports of later attempts.
  size_t bufferedAmount() const;
  void setLowWaterMark(size_t bytes);
  std::function<void()> ondrain;
  // Whether a frame would go out now without being queued as a copy; once
  // this said no, `ondrain` also runs when it would again.
  bool readyForDirectSend();
  void pauseReading();
  void resumeReading();
  bool readingPaused() const { return readPaused_; }

  State state() const { return state_; }

  const std::string& repeaterHost() const { return options_.repeaterHost; }
  bool backupRepeater() const { return options_.backupRepeater; }
  // This connection's own protocol: the one of its current (or last)
  // attempt, or after a failed attempt the one it tries next; its text
  // ("wss", "ws", "https", "http") as URLs and log lines show it.
  RepeaterProtocol protocol() const { return protocol_; }
  std::string_view protocolName() const { return protocolText(protocol_); }
  int retryCount() const { return retryCount_; }
  const std::vector<std::string>& errorDetails() const { return errorDetails_; }
  bool isReconnect() const { return isReconnect_; }

 private:
  void onTransportOpen();
  void onTransportMessage(std::span<const uint8_t> frame);
  void onTransportError(const net::ChannelError& error);
  void onTransportClose();
  void onTransportSendError(std::span<const uint8_t> frame, const net::ChannelError& error);

  bool moveTo(State next);
  // The connection's place in the protocol order, and with it its protocol.
  void setProtocolIndex(size_t index);
  // Whether the transport's open, message, error and close events concern
  // the connection (an attempt under way, or one that failed and waits).
  bool attendsTransport() const;

  void startRetryLoop();
  void stopRetryLoop();
  void scheduleRetryTick();
  void retryTick();
  // Moves to `next` (Reopening or Closing), detaches and closes the
  // transport, waits until it reports closing or closed, drops it, then
  // starts the next attempt with `then` (Reopening) or is closed (Closing).
  // Without a transport nothing happens.
  void cleanupTransport(State next, std::function<void()> then);
  void pollCleanup(std::shared_ptr<net::MessageChannel> transport);

  // "[REPEATER_CONNECTION]" lines (extra verbose), ending with the suffix.
  void logConn(std::string_view text) const;
  std::string logSuffix() const;

  template <class F, class... A>
  void raise(F& callback, A&&... args);
  void clearCallbacks();

  const RepeaterConnectionOptions options_;
  const RepeaterConfig& config_;
  LatestProtocol& latest_;
  const AccessKey& key_;
  const RunIdentity& identity_;
  const TunnelSwitches& switches_;
  const SessionFacts& facts_;
  QvLogger& log_;
  RepeaterConnectionHooks& hooks_;
  size_t protocolIndex_;
  RepeaterProtocol protocol_;
  State state_ = State::Idle;
  std::shared_ptr<net::MessageChannel> transport_;

  boost::asio::steady_timer retryTimer_;
  // The retry loop's timer is armed (see State).
  bool retryRunning_ = false;
  unsigned retryGeneration_ = 0;
  int retryCount_ = 0;
  int attemptStartCount_ = 0;
  std::chrono::steady_clock::time_point lastOpen_;
  std::vector<std::string> errorDetails_;
  // The connection has opened since it was created or the repeater last
  // closed it; the next attempt's URL says so.
  bool isReconnect_ = false;

  boost::asio::steady_timer cleanupTimer_;
  std::function<void()> cleanupThen_;

  size_t lowWater_ = 0;
  // Reading from the repeater is paused; carried over to later transports.
  bool readPaused_ = false;

  // Callbacks may be removed by a callback that is running: they are
  // cleared once it returns.
  int dispatching_ = 0;
  bool callbacksRemoved_ = false;
};

}  // namespace qv
