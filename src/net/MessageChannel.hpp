#pragma once
// A message-oriented client connection (a WebSocket, or a transport that
// behaves like one): events for open, message, error and close, a queue of
// messages to send, and the hooks back-pressure needs.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::net {

struct ChannelError {
  std::string message;
  // The system error behind it, when there is one; logs and summaries show
  // its symbolic name ("ECONNREFUSED", net::errorCodeName).
  boost::system::error_code code;
  // For a message that could not be sent: only the queue that held it
  // stopped (a channel that sends over several queues), the channel itself
  // stays open. Otherwise the channel is going.
  bool channelStaysOpen = false;
};

class MessageChannel {
 public:
  // The ready states of a WebSocket; other channels report the subset they have.
  enum class ReadyState : uint8_t { Connecting, Open, Closing, Closed };

  struct Handlers {
    std::function<void()> onopen;
    // The bytes are valid during the call only.
    std::function<void(std::span<const uint8_t> message)> onmessage;
    // A text message of a channel that has message types; without this
    // handler text messages go to `onmessage` like the others.
    std::function<void(std::span<const uint8_t> message)> ontextmessage;
    // An attempt that fails reports an error and no close; an open channel
    // that ends reports a close (after an error when the peer broke the
    // protocol).
    std::function<void(const ChannelError& error)> onerror;
    std::function<void(int code)> onclose;
    // A queued message could not be sent; it is lost.
    std::function<void(std::span<const uint8_t> message, const ChannelError& error)> onsenderror;
    // The bytes queued for sending fell below the low-water mark.
    std::function<void()> ondrain;
  };

  virtual ~MessageChannel() = default;

  // Starts opening; events follow on the loop.
  virtual void start() = 0;
  virtual ReadyState readyState() const = 0;
  virtual bool isOpen() const = 0;
  virtual bool isClosingOrClosed() const = 0;

  // A buffer to build the next message in, reusing a sent one's capacity.
  virtual std::vector<uint8_t> acquireBuffer() = 0;
  // Queues one message; dropped unless the channel is open.
  virtual void send(std::vector<uint8_t> message) = 0;
  // Sends the message `head` + `body` without a copy of its own when
  // nothing waits before it and there is room; returns false, having done
  // nothing, otherwise (the caller then builds the message and sends it).
  virtual bool trySendNow(std::span<const uint8_t> head, std::span<const uint8_t> body) {
    (void)head;
    (void)body;
    return false;
  }
  // For a channel whose trySendNow can take messages: whether it would take
  // one now. Once it has said no, `ondrain` fires when it would again, so a
  // writer can wait instead of queueing copies. Others always say yes (they
  // queue, bounded by the low-water mark below).
  virtual bool readyForDirectSend() { return true; }
  // Queues one text message; a channel without message types sends it like
  // any other.
  virtual void sendText(std::vector<uint8_t> message) { send(std::move(message)); }
  // Closes. No event follows, except the close that completes an error
  // report already under way (the peer broke the protocol).
  virtual void close() = 0;

  // Bytes queued and not yet written, the message being written included.
  virtual size_t bufferedAmount() const = 0;
  // `ondrain` fires each time the queue falls from at least `bytes` to below
  // it; 0 switches it off.
  virtual void setLowWaterMark(size_t bytes) = 0;
  // While paused, nothing more is read from the peer.
  virtual void setReadPaused(bool paused) = 0;
  // The memory held for reading messages, in bytes.
  virtual size_t readBufferCapacity() const { return 0; }

  // Handlers are replaced as a whole, so that a handler may swap them while
  // it runs.
  void setHandlers(Handlers h) { handlers_ = std::make_shared<const Handlers>(std::move(h)); }
  Handlers handlers() const { return *handlers_; }

 protected:
  std::shared_ptr<const Handlers> handlers_ = std::make_shared<const Handlers>();
};

}  // namespace qv::net
