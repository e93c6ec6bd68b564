#pragma once
// The HTTP fallback transport of a repeater connection, for networks that
// let no WebSocket through: frames from the repeater arrive as Server-Sent
// Events (one event, the Base64 text of one frame), frames to the repeater
// leave as HTTP POSTs (one frame per request) through ordered queues: one
// for the ping channel (ref 1) and one per other ref while that ref has
// frames on their way, so that the frames of a ref stay in order while refs
// do not wait for one another.
//
// It behaves as the repeater connection expects of any transport: an
// attempt that fails reports an error and no close; a failure of an open
// transport (its event stream, or a post of the ping channel) reports an
// error and then a close. A ref whose post fails loses that ref's queue and
// is reported as a lost message (`channelStaysOpen`); the others go on.
//
// Ready states: connecting, open, closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/BufferPool.hpp"
#include "net/EventStreamClient.hpp"
#include "net/HttpClient.hpp"
#include "net/HttpPostClient.hpp"
#include "net/MessageChannel.hpp"
#include "tunnel/QvOutputStream.hpp"
#include "tunnel/RepeaterUrl.hpp"

namespace qv {

class QvLogger;

struct SseSocketOptions {
  RepeaterUrl url;                                        // the event stream's address
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // for https
  // The route of the event stream and of the posts (the process's route of
  // its own HTTP(S) requests).
  net::StreamOpener open;
  std::chrono::milliseconds openTimeout{30000};
  std::chrono::milliseconds postTimeout{30000};
};

class QvSseSocket final : public net::MessageChannel, public std::enable_shared_from_this<QvSseSocket> {
 public:
  QvSseSocket(boost::asio::any_io_executor ex, SseSocketOptions options, QvLogger& log);
  ~QvSseSocket() override;

  void start() override;
  ReadyState readyState() const override;
  bool isOpen() const override { return state_ == State::Open; }
  bool isClosingOrClosed() const override { return state_ == State::Closed; }
  std::vector<uint8_t> acquireBuffer() override { return buffers_.acquire(); }
  void send(std::vector<uint8_t> frame) override;
  void close() override;
  size_t bufferedAmount() const override { return buffered_; }
  void setLowWaterMark(size_t bytes) override { lowWater_ = bytes; }
  void setReadPaused(bool paused) override;

  // Where the frames are posted (path only).
  const std::string& postPath() const { return postPath_; }
  // Per-ref queues that exist now (refs with frames on their way).
  size_t refStreamCount() const { return outputStreams_.size(); }

 private:
  enum class State { Connecting, Open, Closed };

  std::shared_ptr<QvOutputStream> streamForRef(uint32_t ref);
  void onEventStreamOpen();
  void onEventStreamMessage(std::string_view data);
  void onEventStreamError(const net::ChannelError& error);
  void onRefPostFailed(uint32_t ref, const QvOutputStream* stream, std::span<const uint8_t> frame,
                       const net::ChannelError& error);
  void released(size_t bytes);
  // An open transport failed: the error, then the close.
  void fail(const net::ChannelError& error);

  template <class M, class... A>
  void emit(M Handlers::*member, A&&... args) {
    std::shared_ptr<const Handlers> h = handlers_;  // survives a swap inside the handler
    if (h && h.get()->*member) (h.get()->*member)(std::forward<A>(args)...);
  }

  boost::asio::any_io_executor ex_;
  SseSocketOptions opts_;
  QvLogger& log_;
  std::string postPath_;
  State state_ = State::Connecting;
  std::shared_ptr<net::EventStreamClient> events_;
  std::shared_ptr<net::HttpPostClient> poster_;
  std::shared_ptr<QvOutputStream> main_;
  std::unordered_map<uint32_t, std::shared_ptr<QvOutputStream>> outputStreams_;
  net::BufferPool buffers_;
  std::vector<uint8_t> decoded_;
  size_t buffered_ = 0;
  size_t lowWater_ = 0;
  bool readPaused_ = false;
};

}  // namespace qv
