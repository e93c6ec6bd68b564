#pragma once
// One local program's connection to a port the relay listens on: what it
// sends is read chunk by chunk for the relay's WebSocket, and what arrives
// for it is written back in order.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

// What a local connection tells the relay link that carries it.
class RelayClientOwner {
 public:
  // A chunk read from the program (valid during the call only).
  virtual void onChunk(const std::string& id, std::span<const uint8_t> chunk) = 0;
  // The program ended the connection, or it failed. Not called after close().
  virtual void onEnd(const std::string& id) = 0;
  // The bytes waiting to be written rose above the high-water mark (true)
  // or fell below the low-water mark again (false).
  virtual void onBacklog(const std::string& id, bool backlogged) = 0;

 protected:
  ~RelayClientOwner() = default;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Open -> Closed, once: the program ended or failed, or the relay closed it.
  // Only an open connection calls its owner, which closes every connection
  // it carries before it goes.
  enum class State { Open, Closed };

  static constexpr size_t READ_CHUNK = 64 * 1024;
  static constexpr size_t HIGH_WATER = 4u << 20;
  static constexpr size_t LOW_WATER = 1u << 20;

  RelayClient(boost::asio::ip::tcp::socket socket, std::string id, RelayClientOwner& owner);

  void start();
  void write(std::span<const uint8_t> bytes);
  void setReadPaused(bool paused);
  // Destroys the connection; the owner hears nothing of it after this.
  void close();

  const std::string& id() const { return id_; }
  State state() const { return state_; }

 private:
  void read();
  void writeNext();
  void fail();

  boost::asio::ip::tcp::socket socket_;
  std::string id_;
  RelayClientOwner& owner_;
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
