#pragma once
// A TCP stream that gathers what is written to it: every write is copied
// into one outgoing buffer and reported done at once. The first write goes
// to the socket at once; whatever comes while it is under way (its
// completion runs in a later turn of the loop) gathers, and leaves in one
// system call when that write has finished. A burst of small messages (the
// replies and summaries of many connections) leaves in a few writes instead
// of one each, and a lone message waits for nothing.
//
// Reads take as much as the socket has, up to READ_AHEAD bytes, and hand it
// out in the pieces asked for: a reader that asks for a frame's header and
// then its payload makes one system call for several frames, not two each.
//
// The buffer is bounded: once `softLimit` bytes wait, a write is reported
// done only after they have gone out, so a writer that waits for its writes
// cannot make it grow without end. Writers that append directly (`append`)
// check `hasRoom()` first.
//
// The stream is the next layer of a WebSocket stream; the socket's own
// teardown ends it (async_teardown below).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qv::net {

class GatheringStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  static constexpr size_t DEFAULT_SOFT_LIMIT = 1024 * 1024;
  static constexpr size_t READ_AHEAD = 256 * 1024;
  static constexpr int MAX_INLINE_DEPTH = 8;
  static inline thread_local int inlineDepth = 0;

  explicit GatheringStream(executor_type ex);
  ~GatheringStream();
  GatheringStream(GatheringStream&&) = delete;
  GatheringStream& operator=(GatheringStream&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // What the direct appends counted (`counted` below) of the bytes gathered
  // or being written; writes through async_write_some count nothing (their
  // writer counts them until it hears they are done).
  size_t buffered() const { return state_->pendingCounted + state_->writingCounted; }
  bool hasRoom() const { return state_->pending.size() < state_->softLimit; }
  void setSoftLimit(size_t bytes) { state_->softLimit = bytes; }

  // Room for `bytes` more at the end of the outgoing buffer, which the
  // caller fills and then commits; `counted` of them count in buffered()
  // until they are written.
  uint8_t* prepare(size_t bytes, size_t counted = 0);
  // Writes what was prepared unless a write is under way. `mayWriteAtOnce`:
  // nobody waits for the buffer to drain, so a write that takes everything
  // may happen here and report nothing (see `flush`).
  void commit(bool mayWriteAtOnce = false) { flush(state_, mayWriteAtOnce); }
  void append(std::span<const uint8_t> bytes);

  // After each write to the socket that took everything it was given, with
  // the counted bytes it wrote.
  void onFlushed(std::function<void(size_t)> callback) { state_->onFlushed = std::move(callback); }
  // When a write to the socket failed; what was gathered is dropped, and
  // every later write fails with the same error.
  void onFlushError(std::function<void(const error_code&)> callback) { state_->onError = std::move(callback); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          State& st = *state_;
          if (boost::asio::buffer_size(b) == 0 || st.readAt < st.readEnd) {
            const size_t n = takeReadAhead(st, b);
            // Bytes already here: handed over at once, a few levels deep.
            // A posted completion would wait behind the loop's look at the
            // reactor (an extra epoll_wait per piece: a frame's header and
            // its payload are two).
            if (inlineDepth < MAX_INLINE_DEPTH) {
              ++inlineDepth;
              std::move(handler)(error_code{}, n);
              --inlineDepth;
              return;
            }
            boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(handler), error_code{}, n));
            return;
          }
          if (!st.readAhead) st.readAhead = std::make_unique_for_overwrite<uint8_t[]>(READ_AHEAD);
          socket_.async_read_some(
              boost::asio::buffer(st.readAhead.get(), READ_AHEAD),
              [state = state_, h = std::move(handler), b](const error_code& ec, size_t got) mutable {
                state->readAt = 0;
                state->readEnd = ec ? 0 : got;
                const size_t n = takeReadAhead(*state, b);
                std::move(h)(n > 0 ? error_code{} : ec, n);
              });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          const size_t n = boost::asio::buffer_size(b);
          const error_code ec = state_->failed;
          if (!ec && n > 0) {
            boost::asio::buffer_copy(boost::asio::buffer(prepare(n), n), b);
            commit();
          }
          if (ec || hasRoom()) {
            boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(handler), ec, ec ? 0 : n));
          } else {
            // Reported once the buffer has gone out.
            state_->waiting.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler), n));
          }
        },
        token, buffers);
  }

 private:
  // Bytes that are written over before they are read: growing does not
  // clear them, and the capacity stays for the next round.
  class Bytes {
   public:
    uint8_t* grow(size_t more);
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

   private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  // A write held back until the buffer has gone out.
  struct WaitingWrite {
    virtual ~WaitingWrite() = default;
    virtual void complete(const executor_type& ex, const error_code& ec) = 0;
  };
  template <class Handler>
  struct Waiter final : WaitingWrite {
    Waiter(Handler h, size_t n) : handler(std::move(h)), bytes(n) {}
    void complete(const executor_type& ex, const error_code& ec) override {
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec, ec ? 0 : bytes));
    }
    Handler handler;
    size_t bytes;
  };

  struct State {
    boost::asio::ip::tcp::socket* socket = nullptr;
    Bytes pending;
    Bytes writing;
    size_t pendingCounted = 0;
    size_t writingCounted = 0;
    size_t softLimit = DEFAULT_SOFT_LIMIT;
    bool flushing = false;
    error_code failed;
    std::vector<std::unique_ptr<WaitingWrite>> waiting;
    std::function<void(size_t)> onFlushed;
    std::function<void(const error_code&)> onError;
    // Read but not yet handed out: readAhead[readAt, readEnd).
    std::unique_ptr<uint8_t[]> readAhead;
    // When the last write went to the socket at once.
    std::chrono::steady_clock::time_point lastAtOnce;
    size_t readAt = 0;
    size_t readEnd = 0;
  };
  static void flush(const std::shared_ptr<State>& state, bool mayWriteAtOnce = false);
  static size_t writeAtOnce(State& state);

  template <class MutableBufferSequence>
  static size_t takeReadAhead(State& st, const MutableBufferSequence& b) {
    if (st.readAt >= st.readEnd) return 0;
    const size_t n =
        boost::asio::buffer_copy(b, boost::asio::buffer(st.readAhead.get() + st.readAt, st.readEnd - st.readAt));
    st.readAt += n;
    return n;
  }
  static void flushed(const std::shared_ptr<State>& state, const error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  // Outlives the stream while a write to the socket is under way.
  std::shared_ptr<State> state_;
};

// The end of a WebSocket connection on this stream: the socket's own.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.socket(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, GatheringStream& stream, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.socket(), ec);
}

// How the WebSocket stream closes it on a failure.
inline void beast_close_socket(GatheringStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

}  // namespace qv::net
