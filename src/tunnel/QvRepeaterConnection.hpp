#pragma once
// One connection from the client to one repeater: it picks the transport for
// its current protocol, moves on to the next protocol when an attempt fails,
// reopens at once when the repeater closes an open connection, retries failed
// attempts on a timer and gives up after a number of retries. It writes
// tunnel frames and announces the forwarded hosts after every open.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "records/QvGlobal.hpp"
#include "records/RepeaterConfig.hpp"
#include "tunnel/RepeaterUrl.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

class QvLogger;

inline constexpr std::chrono::milliseconds RECONNECT_INTERVAL{3000};
inline constexpr int MAX_RETRY_COUNT = 10;
namespace webSocketStates {
inline constexpr int CONNECTING = 0;
inline constexpr int OPEN = 1;
inline constexpr int CLOSED = 2;
}  // namespace webSocketStates

// What `onerror` reports: reason "connection" for a transport error, "ping"
// or "write" when a frame on ref 1 or another ref could not be sent.
struct RepeaterConnectionError {
  std::string reason;
  std::string error;
  // For "ping" and "write": the frame's ref, the error's symbolic code, and
  // whether only that ref's frames were lost while the connection stays
  // open (the HTTP fallback sends each ref over a queue of its own).
  uint32_t ref = 0;
  std::string code;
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
  // Each attempt reads the connection settings, the access key's credential
  // and the state record (the protocol order and the shared protocol index,
  // the versions and user id of the URL, the host announcement); the
  // connection writes the protocol of its attempt into the connection settings.
  QvRepeaterConnection(boost::asio::io_context& io, RepeaterConnectionOptions options, RepeaterConfig& config,
                       const AccessKey& key, const QvGlobal& global, QvLogger& log, RepeaterConnectionHooks& hooks);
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

  const std::string& repeaterHost() const { return options_.repeaterHost; }
  bool backupRepeater() const { return options_.backupRepeater; }
  // This connection's own protocol: the one of its current (or last) attempt.
  size_t protocolIndex() const { return protocolIndex_; }
  std::string protocolName() const;
  int retryCount() const { return retryCount_; }
  const std::vector<std::string>& errorDetails() const { return errorDetails_; }
  bool isReconnect() const { return isReconnect_; }
  // The transport's ready state, -1 without a transport.
  int transportState() const;

 private:
  void onTransportOpen();
  void onTransportMessage(std::span<const uint8_t> frame);
  void onTransportError(const net::ChannelError& error);
  void onTransportClose();
  void onTransportSendError(std::span<const uint8_t> frame, const net::ChannelError& error);

  void startRetryLoop();
  void stopRetryLoop();
  void scheduleRetryTick();
  void retryTick();
  // Detaches and closes the transport, waits until it reports closing or
  // closed, drops it, then runs `then`. Without a transport nothing happens.
  void cleanupTransport(std::function<void()> then);
  void pollCleanup(std::shared_ptr<net::MessageChannel> transport);

  // "[REPEATER_CONNECTION]" lines (extra verbose), ending with the suffix.
  void logConn(std::string_view text) const;
  std::string logSuffix() const;

  template <class F, class... A>
  void raise(F& callback, A&&... args);
  void clearCallbacks();

  const RepeaterConnectionOptions options_;
  RepeaterConfig& config_;
  const AccessKey& key_;
  const QvGlobal& global_;
  QvLogger& log_;
  RepeaterConnectionHooks& hooks_;
  size_t protocolIndex_;
  std::shared_ptr<net::MessageChannel> transport_;

  boost::asio::steady_timer retryTimer_;
  bool retryRunning_ = false;
  unsigned retryGeneration_ = 0;
  bool autoReconnect_ = true;
  int retryCount_ = 0;
  int attemptStartCount_ = 0;
  std::chrono::steady_clock::time_point lastOpen_;
  std::vector<std::string> errorDetails_;
  bool isReconnect_ = false;
  bool notYetOpened_ = false;

  boost::asio::steady_timer cleanupTimer_;
  bool cleanupRunning_ = false;
  std::function<void()> cleanupThen_;

  size_t lowWater_ = 0;
  bool readPaused_ = false;

  // Callbacks may be removed by a callback that is running.
  int dispatching_ = 0;
  bool callbacksRemoved_ = false;
};

}  // namespace qv
