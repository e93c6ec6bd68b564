/*
 * Sends POST requests over a pool of kept connections. PostClient takes an idle connection or
 * makes a new one, and PostConnection opens it if need be, writes head and body, and reads the
 * answer to its end. The connection reports to the callback made in send, which returns it to the
 * pool, sends the post once more if a kept connection proved dead, or passes the failure on. The
 * caller's handler is posted to the executor and gets its request body back. Idle connections are
 * closed by a timer that runs while the pool holds some.
 */
#include "net/HttpPostClient.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "net/ClientStream.hpp"
#include "net/ConnectErrors.hpp"

namespace qv::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Errors with which a kept connection the server closed fails a new request.
bool closedWhileIdle(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

// One connection: opened at its first post, then one request and its answer
// at a time.
class PostConnection : public std::enable_shared_from_this<PostConnection> {
 public:
  // A connection goes from New through Opening to Busy, then between Ready and Busy with each
  // further post. Handlers compare the state first, so one that completes after close does
  // nothing.
  enum class State { New, Opening, Ready, Busy, Closed };
  // `stale`: a reused connection failed before any of the answer arrived.
  using Done = std::function<void(std::optional<ChannelError> failure, bool stale)>;

  PostConnection(asio::any_io_executor ex, std::shared_ptr<const HttpPostOptions> opts)
      : opts_(std::move(opts)), stream_(ex), timer_(ex) {
    // An answer in one read, not 512 bytes at a time.
    readBuffer_.reserve(4096);
  }

  State state() const { return state_; }
  bool reusable() const { return state_ == State::Ready; }
  Clock::time_point idleSince;

  // The body is borrowed, not copied: it must stay in place until done is called. PostClient
  // ensures this by holding the operation in the callback.
  void exchange(const std::vector<uint8_t>& body, Done done) {
    body_ = &body;
    done_ = std::move(done);
    ++uses_;
    if (state_ == State::New) {
      state_ = State::Opening;
      arm();
      auto self = shared_from_this();
      stream_.open(opts_->open, opts_->target, opts_->tlsContext, [self](std::optional<ChannelError> failure) {
        // A time-out during the opening has already closed the connection and told the caller, so
        // a later result is dropped.
        if (self->state_ != State::Opening) return;
        if (failure) return self->finish(std::move(failure), false);
        self->buildHead();
        self->write();
      });
      return;
    }
    write();
  }

  // Does not call done_; whoever closes a connection in use must also call finish.
  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    ++generation_;
    timer_.cancel();
    stream_.close();
  }

 private:
  // Needs the open stream, because the route decides the target's form and the extra headers. The
  // result serves every post on this connection.
  void buildHead() {
    const auto& t = opts_->target;
    const std::string target = stream_.absoluteForm ? std::string(t.scheme == Scheme::Https ? "https://" : "http://") +
                                                          authorityOf(t) + opts_->path
                                                    : opts_->path;
    headPrefix_ =
        "POST " + target + " HTTP/1.1\r\nHost: " + authorityOf(t) + "\r\nContent-Type: " + opts_->contentType + "\r\n";
    for (const auto& [name, value] : stream_.extraHeaders) headPrefix_ += name + ": " + value + "\r\n";
    headPrefix_ += "Content-Length: ";
  }

  void write() {
    state_ = State::Busy;
    // The head is the prefix built at the open and the body's length.
    char length[24];
    const auto written = std::to_chars(length, length + sizeof(length), body_->size()).ptr;
    head_ = headPrefix_;
    head_.append(length, written);
    head_ += "\r\n\r\n";
    // A parser reads one message only, so each answer gets a fresh one.
    parser_.emplace();
    parser_->body_limit(boost::none);
    arm();
    auto self = shared_from_this();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(*body_)};
    stream_.with([&](auto& s) {
      asio::async_write(s, buffers, [self](const error_code& ec, size_t) {
        if (self->state_ != State::Busy) return;
        if (ec) return self->fail(ec);
        self->read();
      });
    });
  }

  void read() {
    arm();
    auto& body = parser_->get().body();
    // Each read points the parser at the start of scratch_ again, overwriting what came before:
    // the answer's body is read just to reach its end. need_buffer below means that scratch_ is
    // full, not that the exchange failed.
    body.data = scratch_.data();
    body.size = scratch_.size();
    auto self = shared_from_this();
    stream_.with([&](auto& s) {
      http::async_read_some(s, readBuffer_, *parser_, [self](error_code ec, size_t) {
        if (self->state_ != State::Busy) return;
        if (ec == http::error::need_buffer) ec = {};
        // An answer whose end is the end of the stream ends with it, also
        // when TLS ends without its closing alert.
        if ((ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) &&
            self->parser_->is_header_done() && self->parser_->need_eof()) {
          ec = {};
          self->parser_->put_eof(ec);
        }
        if (ec) return self->fail(ec);
        if (!self->parser_->is_done()) return self->read();
        // An answer that ends with the stream leaves no connection to reuse, whatever its headers
        // say.
        const bool keep = self->parser_->get().keep_alive() && !self->parser_->need_eof();
        // Ready must be set before finish, whose callback asks reusable to decide whether the
        // connection returns to the pool.
        self->state_ = State::Ready;
        ++self->generation_;
        self->timer_.cancel();
        if (!keep) self->close();
        self->finish(std::nullopt, false);
      });
    });
  }

  void fail(const error_code& ec) {
    const bool nothingBack = !parser_ || !parser_->got_some();
    // No read is pending on an idle connection, so a close by the server shows only at the next
    // post. On the second use an eof before any byte of the answer is stale and leads to a resend;
    // on the first use the same eof is reported as "socket hang up".
    const bool stale = uses_ > 1 && nothingBack && !timedOut_ && closedWhileIdle(ec);
    ChannelError error{timedOut_ ? "Request timed out" : ec.message(),
                       timedOut_ ? error_code(asio::error::timed_out) : ec};
    // A server that hangs up without answering reset the request, as far as
    // the caller is concerned.
    if (errorCodeName(error.code).empty() && closedWhileIdle(ec))
      error = {"socket hang up", asio::error::connection_reset};
    close();
    finish(std::move(error), stale);
  }

  void finish(std::optional<ChannelError> failure, bool stale) {
    if (failure) close();
    body_ = nullptr;
    // The callback holds a shared pointer to this connection. Moving it out before the call breaks
    // that circle and leaves done_ free for the next exchange.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(failure), stale);
  }

  // Every step must make progress within the inactivity time-out.
  void arm() {
    // Setting a new expiry cannot recall a handler that is already queued. If the write armed
    // number 5 and the read armed 6, a late handler for 5 sees the difference and returns.
    const unsigned generation = ++generation_;
    timer_.expires_after(opts_->inactivityTimeout);
    std::weak_ptr<PostConnection> weak = weak_from_this();
    timer_.async_wait([weak, generation](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->generation_ != generation) return;
      // While opening, the timer must call finish itself, since the open handler ignores its
      // result once the state has changed.
      if (self->state_ == State::Opening) {
        self->timedOut_ = true;
        self->close();
        self->finish(ChannelError{"Request timed out", asio::error::timed_out}, false);
        return;
      }
      // Closing the stream fails the operation under way, which reports it.
      self->timedOut_ = true;
      self->stream_.close();
    });
  }

  std::shared_ptr<const HttpPostOptions> opts_;
  ClientStream stream_;
  asio::steady_timer timer_;
  State state_ = State::New;
  unsigned generation_ = 0;
  int uses_ = 0;
  bool timedOut_ = false;
  const std::vector<uint8_t>* body_ = nullptr;
  Done done_;
  std::string headPrefix_;
  std::string head_;
  boost::beast::flat_buffer readBuffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, 4096> scratch_{};
};

// A connection is either in idle_ or held by the callback of its exchange and counted in busy_.
// The number in use has no limit here; maxIdle bounds only the waiting ones.
class PostClient final : public HttpPostClient, public std::enable_shared_from_this<PostClient> {
 public:
  PostClient(asio::any_io_executor ex, HttpPostOptions options)
      : ex_(std::move(ex)), opts_(std::make_shared<HttpPostOptions>(std::move(options))), sweeper_(ex_) {
    if (!opts_->open) opts_->open = directStreamOpener();
  }

  ~PostClient() override {
    // Exchanges under way hold the client, so by now only idle connections can be left.
    for (auto& c : idle_) c->close();
  }

  void post(std::vector<uint8_t> body, PostDone done) override {
    auto op = std::make_shared<Op>(Op{std::move(body), std::move(done), false});
    send(op, takeIdle());
  }

  void close() override {
    // Posts under way still run to their end; release then sees the flag and closes their
    // connections.
    closed_ = true;
    sweeper_.cancel();
    for (auto& c : idle_) c->close();
    idle_.clear();
  }

  size_t openConnections() const override { return busy_ + idle_.size(); }

 private:
  struct Op {
    std::vector<uint8_t> body;
    PostDone done;
    bool resent;
  };

  std::shared_ptr<PostConnection> takeIdle() {
    while (!idle_.empty()) {
      // Takes the one released last, which has waited the shortest time. Those found too old on
      // the way are closed.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->reusable() && Clock::now() - c->idleSince < opts_->idleTimeout) return c;
      c->close();
    }
    return std::make_shared<PostConnection>(ex_, opts_);
  }

  void send(const std::shared_ptr<Op>& op, std::shared_ptr<PostConnection> connection) {
    ++busy_;
    auto self = shared_from_this();
    auto* c = connection.get();
    c->exchange(op->body, [self, op, connection](std::optional<ChannelError> failure, bool stale) {
      --self->busy_;
      if (!failure) {
        // Released before the caller's handler is posted, so a post made from that handler can
        // already reuse this connection.
        self->release(connection);
      } else if (stale && !op->resent) {
        op->resent = true;
        // A new connection is used rather than another idle one, which might be dead as well.
        return self->send(op, std::make_shared<PostConnection>(self->ex_, self->opts_));
      }
      asio::post(self->ex_, [op, failure = std::move(failure)]() mutable {
        auto done = std::move(op->done);
        done(std::move(failure), std::move(op->body));
      });
    });
  }

  void release(const std::shared_ptr<PostConnection>& c) {
    if (closed_ || !c->reusable() || idle_.size() >= opts_->maxIdle) {
      c->close();
      return;
    }
    c->idleSince = Clock::now();
    idle_.push_back(c);
    if (!sweeping_) sweep();
  }

  // Closes connections that waited too long; runs while any waits.
  void sweep() {
    const auto now = Clock::now();
    std::erase_if(idle_, [&](const std::shared_ptr<PostConnection>& c) {
      if (c->reusable() && now - c->idleSince < opts_->idleTimeout) return false;
      c->close();
      return true;
    });
    // The flag keeps release from starting a second round of timers. Checking at half the time-out
    // means that, with 60 s, an idle connection is closed after 60 to about 90 s.
    sweeping_ = !idle_.empty();
    if (!sweeping_) return;
    sweeper_.expires_after(opts_->idleTimeout / 2);
    std::weak_ptr<PostClient> weak = weak_from_this();
    sweeper_.async_wait([weak](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->sweep();
    });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<HttpPostOptions> opts_;
  asio::steady_timer sweeper_;
  std::vector<std::shared_ptr<PostConnection>> idle_;
  size_t busy_ = 0;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<HttpPostClient> makeHttpPostClient(asio::any_io_executor executor, HttpPostOptions options) {
  return std::make_shared<PostClient>(std::move(executor), std::move(options));
}

}  // namespace qv::net
