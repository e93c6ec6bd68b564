#pragma once
// One local program's connection to a port the relay listens on: what it
// sends is read chunk by chunk for the relay's WebSocket, and what arrives
// for it is written back in order.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Open -> Closed, once: the program ended or failed, or the relay closed it.
  enum class State { Open, Closed };

  struct Hooks {
    // A chunk read from the program (valid during the call only).
    std::function<void(const std::string& id, std::span<const uint8_t> chunk)> onChunk;
    // The program ended the connection, or it failed. Not called after close().
    std::function<void(const std::string& id)> onEnd;
    // The bytes waiting to be written rose above the high-water mark (true)
    // or fell below the low-water mark again (false).
    std::function<void(const std::string& id, bool backlogged)> onBacklog;
  };

  static constexpr size_t READ_CHUNK = 64 * 1024;
  static constexpr size_t HIGH_WATER = 4u << 20;
  static constexpr size_t LOW_WATER = 1u << 20;

  RelayClient(boost::asio::ip::tcp::socket socket, std::string id, Hooks hooks);

  void start();
  void write(std::span<const uint8_t> bytes);
  void setReadPaused(bool paused);
  // Destroys the connection; no hook is called after this.
  void close();

  const std::string& id() const { return id_; }
  State state() const { return state_; }

 private:
  void read();
  void writeNext();
  void fail();

  boost::asio::ip::tcp::socket socket_;
  std::string id_;
  Hooks hooks_;
  std::vector<uint8_t> readBuffer_;
  std::deque<std::vector<uint8_t>> writes_;
  size_t queued_ = 0;
  State state_ = State::Open;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  bool backlogged_ = false;
};

}  // namespace qv
