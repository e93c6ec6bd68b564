#pragma once
// One ordered queue of frames to a repeater over the HTTP fallback: each
// frame is one POST, and the next leaves only once the previous one has been
// answered, so the frames of a queue arrive in the order written.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/HttpPostClient.hpp"
#include "net/MessageChannel.hpp"

namespace qv {

class QvLogger;

class QvOutputStream : public std::enable_shared_from_this<QvOutputStream> {
 public:
  // Open: takes frames. Closing: takes frames still, and ends once its
  // queue is empty. Finished: ended after closing; sends nothing more.
  // Failed: a post failed; the frames queued behind it were released unsent.
  enum class State { Open, Closing, Finished, Failed };

  // Calls into the transport that owns the stream; empty ones do nothing.
  // The stream may outlive its transport while it drains.
  struct Events {
    // Bytes of frames that left the queue: posted, or released after a failure.
    std::function<void(size_t bytes)> onreleased;
    // A frame's buffer, free for the next frame.
    std::function<void(std::vector<uint8_t>&& buffer)> recycle;
    // A post failed; `frame` is the one that was lost first.
    std::function<void(std::span<const uint8_t> frame, const net::ChannelError& error)> onerror;
    // An open stream's last post was answered and nothing waits.
    std::function<void()> onidle;
  };

  QvOutputStream(std::shared_ptr<net::HttpPostClient> poster, QvLogger& log);

  Events events;

  // Appends a frame and posts it when nothing is in flight. A stream that
  // finished or failed drops it (and releases its bytes).
  void write(std::vector<uint8_t> frame);
  // Ends the stream once its queue has drained; `onDrained` (when given)
  // runs then.
  void close(std::function<void()> onDrained = {});

  State state() const { return state_; }
  // Frames waiting or in flight, in bytes.
  size_t queuedBytes() const { return queuedBytes_; }

 private:
  void pump();
  void onPosted(std::optional<net::ChannelError> failure, std::vector<uint8_t> frame);
  void release(size_t bytes);

  std::shared_ptr<net::HttpPostClient> poster_;
  QvLogger& log_;
  std::deque<std::vector<uint8_t>> queue_;
  State state_ = State::Open;
  bool inFlight_ = false;
  size_t queuedBytes_ = 0;
  std::function<void()> onDrained_;
};

}  // namespace qv
