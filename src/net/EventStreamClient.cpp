/*
 * Runs one GET whose answer is read as an endless body: open the stream, write the request, read
 * the head, then alternate between reading bytes into the event parser and handing out complete
 * events. `state_` governs it all: the completion handlers check that the state is still the one
 * they were started in, so those that arrive after close() or a failure do nothing more. Pending
 * operations hold a shared pointer to the object, which must therefore be owned by a shared_ptr
 * before start() is called.
 */
#include "net/EventStreamClient.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "net/ClientStream.hpp"
#include "net/ConnectErrors.hpp"
#include "net/EventStreamParser.hpp"

namespace qv::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// What a stream that ended after it opened reports: the peer closed it, or
// the network failed; either way the owner only needs to know it is over.
constexpr const char* STREAM_ENDED = "SSE Error";

class EventStream final : public EventStreamClient, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(asio::any_io_executor ex, EventStreamOptions options)
      : opts_(std::move(options)), stream_(ex), timer_(ex), events_(opts_.maxEventBytes) {
    if (!opts_.open) opts_.open = directStreamOpener();
    // The answer is endless by design.
    parser_.body_limit(boost::none);
    // Reads take what the buffer has room for: without room reserved they
    // would go 512 bytes at a time.
    readBuffer_.reserve(opts_.readChunkBytes);
  }

  void start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    auto self = shared_from_this();
    timer_.expires_after(opts_.openTimeout);
    timer_.async_wait([self](const error_code& ec) {
      // Cancelling does not recall a wait that has already expired, so the state is checked as
      // well as the error.
      if (ec || self->state_ != State::Connecting) return;
      self->fail({"Opening handshake has timed out", asio::error::timed_out});
    });
    // ClientStream's handlers capture a bare pointer; `self` in this callback keeps the object,
    // and the stream inside it, alive until they have run.
    stream_.open(opts_.open, opts_.target, opts_.tlsContext, [self](std::optional<ChannelError> failure) {
      if (self->state_ != State::Connecting) return;
      if (failure) return self->fail(std::move(*failure));
      self->sendRequest();
    });
  }

  State state() const override { return state_; }

  void close() override {
    if (state_ == State::Closed) return;
    // Set first, so that the operations cancelled below find the stream closed and report nothing.
    state_ = State::Closed;
    handlers_ = {};
    timer_.cancel();
    stream_.close();
  }

  void setReadPaused(bool paused) override {
    paused_ = paused;
    if (paused_ || state_ != State::Open) return;
    // Events left in the parser by the pause go out before more is read. A handler may pause or
    // close again meanwhile, which readMore() checks.
    deliver();
    readMore();
  }

 private:
  void sendRequest() {
    const std::string target = stream_.absoluteForm
                                   ? std::string(opts_.target.scheme == Scheme::Https ? "https://" : "http://") +
                                         authorityOf(opts_.target) + opts_.path
                                   : opts_.path;
    // A member, since the bytes must stay in place until the asynchronous write has finished.
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + authorityOf(opts_.target) +
               "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n";
    for (const auto& [name, value] : stream_.extraHeaders) request_ += name + ": " + value + "\r\n";
    request_ += "\r\n";
    auto self = shared_from_this();
    stream_.with([&](auto& s) {
      asio::async_write(s, asio::buffer(request_), [self](const error_code& ec, size_t) {
        if (self->state_ != State::Connecting) return;
        if (ec) return self->fail({ec.message(), ec});
        self->readHead();
      });
    });
  }

  void readHead() {
    auto self = shared_from_this();
    stream_.with([&](auto& s) {
      // This may read past the head; body bytes that came with it stay in `readBuffer_`, where the
      // next read takes them from.
      http::async_read_header(s, readBuffer_, parser_, [self](const error_code& ec, size_t) {
        if (self->state_ != State::Connecting) return;
        if (ec) return self->fail({ec.message(), ec});
        self->onHead();
      });
    });
  }

  void onHead() {
    const unsigned status = parser_.get().result_int();
    if (status != 200) return fail({"Unexpected server response: " + std::to_string(status), {}});
    // Only the head has a deadline; an open stream may stay quiet for any length of time.
    timer_.cancel();
    state_ = State::Open;
    if (handlers_.onopen) handlers_.onopen();
    if (state_ != State::Open) return;
    readMore();
  }

  void readMore() {
    // One read at a time: a second one would prepare the parser's buffer anew while the first
    // still writes into it.
    if (reading_ || paused_ || state_ != State::Open) return;
    if (parser_.is_done()) return fail({STREAM_ENDED, {}});
    auto room = events_.prepare(opts_.readChunkBytes);
    auto& body = parser_.get().body();
    body.data = room.data();
    body.size = room.size();
    reading_ = true;
    auto self = shared_from_this();
    stream_.with([&](auto& s) {
      http::async_read_some(s, readBuffer_, parser_, [self, capacity = room.size()](error_code ec, size_t) {
        self->reading_ = false;
        if (self->state_ != State::Open) return;
        // The room given is full, which is no failure: the next read brings new room.
        if (ec == http::error::need_buffer) ec = {};
        // `size` now holds the room left unused: of 65536 bytes with 65000 left, 536 are
        // committed.
        self->events_.commit(capacity - self->parser_.get().body().size);
        self->deliver();
        if (self->state_ != State::Open) return;
        if (ec) return self->fail({STREAM_ENDED, ec});
        self->readMore();
      });
    });
  }

  void deliver() {
    std::string_view data;
    // Checked again before each event, since the handler may pause or close the stream.
    while (!paused_ && state_ == State::Open) {
      const auto result = events_.next(data);
      if (result == EventStreamParser::Result::NeedMore) return;
      if (result == EventStreamParser::Result::TooLarge) return fail({"Event stream message too large", {}});
      if (handlers_.onmessage) handlers_.onmessage(data);
    }
  }

  void fail(ChannelError error) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    timer_.cancel();
    stream_.close();
    // Moved out before the call, so that the object holds no handlers any more by the time the
    // owner hears of the error.
    auto handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.onerror) handlers.onerror(error);
  }

  EventStreamOptions opts_;
  ClientStream stream_;
  asio::steady_timer timer_;
  std::string request_;
  boost::beast::flat_buffer readBuffer_;
  http::response_parser<http::buffer_body> parser_;
  EventStreamParser events_;
  Handlers handlers_;
  State state_ = State::Connecting;
  bool reading_ = false;
  bool paused_ = false;
};

}  // namespace

std::shared_ptr<EventStreamClient> makeEventStreamClient(asio::any_io_executor executor, EventStreamOptions options) {
  return std::make_shared<EventStream>(std::move(executor), std::move(options));
}

}  // namespace qv::net
