#pragma once
// A repeater transport a test drives by hand: it records what the client
// sends, and the test opens, fails, feeds, drains and closes it and says how
// much is still queued.

#include <boost/asio/error.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/MessageChannel.hpp"
#include "tunnel/RepeaterUrl.hpp"

namespace qv::test {

class ScriptedChannel : public net::MessageChannel {
 public:
  ScriptedChannel() = default;
  explicit ScriptedChannel(RepeaterUrl u) : url(std::move(u)) {}

  RepeaterUrl url;
  ReadyState state = ReadyState::Connecting;
  bool started = false;
  std::vector<std::vector<uint8_t>> sent;
  size_t buffered = 0;
  bool readPaused = false;
  size_t lowWater = 0;

  void start() override { started = true; }
  ReadyState readyState() const override { return state; }
  bool isOpen() const override { return state == ReadyState::Open; }
  bool isClosingOrClosed() const override { return state == ReadyState::Closing || state == ReadyState::Closed; }
  std::vector<uint8_t> acquireBuffer() override { return {}; }
  void send(std::vector<uint8_t> m) override {
    if (state == ReadyState::Open) sent.push_back(std::move(m));
  }
  void close() override { state = ReadyState::Closed; }
  size_t bufferedAmount() const override { return buffered; }
  void setLowWaterMark(size_t bytes) override { lowWater = bytes; }
  void setReadPaused(bool paused) override { readPaused = paused; }

  void open() {
    state = ReadyState::Open;
    auto h = handlers_;
    if (h->onopen) h->onopen();
  }
  void fail(std::string message) {
    state = ReadyState::Closed;
    auto h = handlers_;
    if (h->onerror) h->onerror({std::move(message), {}});
  }
  // The repeater (or the network) ends the open connection.
  void remoteClose() {
    state = ReadyState::Closed;
    auto h = handlers_;
    if (h->onclose) h->onclose(1006);
  }
  void message(const std::vector<uint8_t>& frame) {
    auto h = handlers_;
    if (h->onmessage) h->onmessage(frame);
  }
  void drain() {
    buffered = 0;
    auto h = handlers_;
    if (h->ondrain) h->ondrain();
  }
  // `channelStaysOpen`: only the frame's own queue stopped.
  void sendFails(std::vector<uint8_t> frame, bool channelStaysOpen = false) {
    auto h = handlers_;
    if (h->onsenderror) h->onsenderror(frame, {"EPIPE", boost::asio::error::broken_pipe, channelStaysOpen});
  }
};

}  // namespace qv::test
