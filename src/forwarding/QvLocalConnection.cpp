/*
 * Runs one local TCP connection, from the dial to the last queued byte. connect() tries at most
 * two attempts and reports through done_; afterwards a read mode decides whether incoming bytes go
 * to a callback or to the repeater link, while write() sends directly or queues. close() reports
 * the outcome once, then either lingers for queued bytes or tears down and tells the owner.
 * Handlers keep the connection alive through a shared pointer, and those of a dial compare a
 * generation number, since a close or a new attempt may overtake them. One timer serves all
 * deadlines.
 */
#include "forwarding/QvLocalConnection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "forwarding/HostFilter.hpp"
#include "net/ProxyTunnel.hpp"
#include "net/SocketShortcuts.hpp"
#include "tunnel/TunnelFrame.hpp"
#include "tunnel/TunnelledStreams.hpp"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 50000;
// Reads per readiness of one socket before the others get their turn.
constexpr int MAX_READS_PER_WAKE = 8;
// How long a closed connection may still take to write out what the tunnel
// sent before the close.
constexpr std::chrono::seconds LINGER_LIMIT{30};
// The "Connection: close" check looks at the first bytes of a response only.
constexpr size_t PERF_SCAN_LIMIT = 500;

int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The needle must be given in lower case, as only the searched bytes are lowered.
bool containsNoCase(std::span<const uint8_t> hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](uint8_t a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  return it != hay.end();
}

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](uint8_t a, char b) { return a == static_cast<unsigned char>(b); }) != hay.end();
}

}  // namespace

QvLocalConnection::QvLocalConnection(boost::asio::io_context& io, const LocalConnectionOptions& options, QvLogger& log,
                                     LocalConnectionHooks& hooks, LocalTarget target, bool throughProxy,
                                     std::optional<ProxyRecord> proxy, uint32_t r,
                                     std::optional<bool> dashboardProxyFlag)
    : ref(r),
      options_(options),
      log_(log),
      hooks_(hooks),
      target_(std::move(target)),
      proxy_(proxy ? std::make_unique<const ProxyRecord>(std::move(*proxy)) : nullptr),
      socket_(io),
      timer_(io),
      throughProxy_(throughProxy) {
  // Through a proxy the port dialled is the proxy's, while the summary still names the target as
  // host and port. The proxy's port may be held as a number or as text.
  if (throughProxy_ && proxy_) {
    dialPort_ = static_cast<uint16_t>(proxy_->port.is_number() ? proxy_->port.get<int>()
                                                               : std::atoi(proxy_->port.get<std::string>().c_str()));
    summary_.proxy = std::make_pair(proxy_->host, proxy_->port);
  } else {
    dialPort_ = target_.port;
  }
  summary_.refId = ref;
  summary_.host = target_.host;
  summary_.port = target_.port;
  summary_.createdAt = epochMs();
  created_ = Clock::now();
  lastActivity_ = created_;
  if (hooks_.dashboardWanted()) {
    nlohmann::ordered_json msg;
    msg["host"] = target_.host;
    msg["port"] = target_.port;
    if (dashboardProxyFlag) msg["proxy"] = *dashboardProxyFlag;
    msg["ref"] = ref;
    msg["connectionStatus"] = "open";
    hooks_.sendKavrel({{"state", 2}, {"msg", std::move(msg)}, {"ref", ref}, {"code", "kavrel"}});
  }
}

// The server may be gone when the last handler lets go of a connection, so
// every path that ends a connection settles its accounts before.
QvLocalConnection::~QvLocalConnection() = default;

// ---------------------------------------------------------------- connect

long QvLocalConnection::connectTimeoutMs(std::string* secondsText) const {
  const std::optional<std::string> setting = options_.connectTimeout();
  if (!setting) {
    if (secondsText) *secondsText = std::to_string(DEFAULT_CONNECT_TIMEOUT_MS / 1000);
    return DEFAULT_CONNECT_TIMEOUT_MS;
  }
  // The leading whole number, as parseInt reads it; none fires at once.
  const std::string& s = *setting;
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long value = 0;
  bool digits = false;
  // The bound keeps the value at 999999999 or less, so that the multiplication by 1000 fits a
  // 64-bit long.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && value < 100000000; ++i) {
    value = value * 10 + (s[i] - '0');
    digits = true;
  }
  if (!digits) {
    if (secondsText) *secondsText = "NaN";
    return 0;
  }
  if (negative) value = -value;
  if (secondsText) *secondsText = std::to_string(value);
  return value * 1000;
}

// `done` does not run inside this call: even an outcome known at once is posted to the loop. It
// runs at most once, and not at all when close() comes first. The connection must already be held
// by a shared pointer.
void QvLocalConnection::connect(Done done) {
  done_ = std::move(done);
  // Age and connect time count from the dial, not from the construction.
  summary_.createdAt = epochMs();
  created_ = Clock::now();
  if (throughProxy_ && !net::isValidTargetHost(target_.host)) {
    // The name would go into the request to the proxy, where anything but a
    // host name could add lines of its own: refused as a name that does not
    // resolve, without dialling the proxy.
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::Connecting) return;
      self->failConnect(SocketSummaryError::of(
          SystemSocketError::lookupFailed(asio::error::host_not_found, self->target_.host, self->target_.port)));
    });
    return;
  }
  attempt(1, options_.preferredFamily());
}

void QvLocalConnection::attempt(int number, int family) {
  attempt_ = static_cast<uint8_t>(number);
  // Handlers left over from an earlier attempt carry the old number and drop out.
  const unsigned generation = ++connectGeneration_;
  error_code ignored;
  socket_.close(ignored);
  socket_ = decltype(socket_)(timer_.get_executor());
  // Each attempt gets the whole limit, so at the default of 50 seconds two attempts may take up to
  // 100.
  connectDeadline_ = Clock::now() + std::chrono::milliseconds(std::max(0L, connectTimeoutMs(nullptr)));
  armWatchdog();

  error_code literalError;
  auto literal = asio::ip::make_address(dialHost(), literalError);
  if (!literalError) {
    // An address is dialled as it is, whatever the family preference.
    asio::post(timer_.get_executor(), [self = shared_from_this(), generation, ep = tcp::endpoint(literal, dialPort_)] {
      self->dial(ep, generation);
    });
    return;
  }
  if (!hostNameResolvable(dialHost())) {
    // A name turned down here fails in the same way as a lookup that finds nothing, so the
    // fallback attempt follows from it too.
    asio::post(timer_.get_executor(), [self = shared_from_this(), generation] {
      if (generation != self->connectGeneration_ || self->state_ != State::Connecting) return;
      self->onAttemptFailed(
          SystemSocketError::lookupFailed(asio::error::host_not_found, self->dialHost(), self->dialPort_));
    });
    return;
  }
  // Made only when a name has to be looked up, kept for a second attempt, and let go once
  // connected.
  if (!resolver_) resolver_ = std::make_shared<tcp::resolver>(timer_.get_executor());
  const tcp protocol = family == 6 ? tcp::v6() : tcp::v4();
  resolver_->async_resolve(
      protocol, dialHost(), std::to_string(dialPort_), tcp::resolver::numeric_service,
      [self = shared_from_this(), generation](const error_code& ec, const tcp::resolver::results_type& results) {
        if (generation != self->connectGeneration_ || self->state_ != State::Connecting) return;
        if (ec || results.empty()) {
          self->onAttemptFailed(SystemSocketError::lookupFailed(ec ? ec : asio::error::host_not_found, self->dialHost(),
                                                                self->dialPort_));
          return;
        }
        // The first address only, as the runtime's connect does.
        self->dial(results.begin()->endpoint(), generation);
      });
}

// Starts the connect and finishes in one of three ways: at once, at the second question for a
// loopback address, or when the socket turns writable. Success found early is still posted, so
// onConnected() runs from the loop in all three. Failure is handled directly, which is fine as
// dial() itself runs from a handler.
void QvLocalConnection::dial(const tcp::endpoint& endpoint, unsigned generation) {
  if (generation != connectGeneration_ || state_ != State::Connecting) return;
  auto failed = [this, &endpoint](const error_code& err) {
    onAttemptFailed(SystemSocketError::connectFailed(err, endpoint.address().to_string(), endpoint.port()));
  };
  // The socket is non-blocking from the start, Nagle off before the first
  // byte, and the connect is started here and completed when the socket
  // turns writable: no mode switch, poll or peer lookup per connection.
  error_code ec;
  net::openNonBlocking(socket_, endpoint.protocol(), ec);
  if (ec) return failed(ec);
  socket_.set_option(tcp::no_delay(true), ec);
  auto connected = [this, generation, &endpoint] {
    // Nothing can have been read yet, and the loop has not looked at the
    // new socket: its first wait needs no re-arming.
    net::noteDrained(socket_);
    asio::post(timer_.get_executor(), [self = shared_from_this(), generation, endpoint] {
      // A close or a time-out may have come between the post and this handler; the socket is then
      // no longer this attempt's.
      if (generation != self->connectGeneration_ || self->state_ != State::Connecting) return;
      self->onConnected(endpoint);
    });
  };
  const auto fd = socket_.native_handle();
  const auto length = static_cast<socklen_t>(endpoint.size());
  if (::connect(fd, endpoint.data(), length) == 0) return connected();
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final for this
  // attempt.
  if (errno != EINPROGRESS) return failed(error_code(errno, asio::error::get_system_category()));
  // A connect on this machine has mostly finished by the time the call
  // returns; asking again tells at once, without waiting for the socket to
  // turn writable.
  if (endpoint.address().is_loopback()) {
    if (::connect(fd, endpoint.data(), length) == 0 || errno == EISCONN) return connected();
    // EALREADY says that the first connect is still under way, so the wait below takes over.
    if (errno != EALREADY && errno != EINPROGRESS) return failed(error_code(errno, asio::error::get_system_category()));
  }
  socket_.async_wait(
      tcp::socket::wait_write, [self = shared_from_this(), generation, endpoint](const error_code& waitError) {
        if (generation != self->connectGeneration_ || self->state_ != State::Connecting) return;
        error_code err = waitError;
        if (!err) {
          // Writable says only that the connect has ended, not how. SO_ERROR holds the result, and
          // 0 means connected.
          int soError = 0;
          socklen_t len = sizeof soError;
          if (::getsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
          if (soError) err = error_code(soError, asio::error::get_system_category());
        }
        if (err) {
          self->onAttemptFailed(SystemSocketError::connectFailed(err, endpoint.address().to_string(), endpoint.port()));
          return;
        }
        self->onConnected(endpoint);
      });
}

// Only the first attempt can lead to another, and only for the errors that refusedOrNotFound()
// accepts, so the dial ends after two at the latest. A time-out does not come through here and is
// not retried.
void QvLocalConnection::onAttemptFailed(SystemSocketError error) {
  if (attempt_ == 1 && error.refusedOrNotFound()) {
    const int fallback = options_.fallbackFamily();
    log_.debug("Connecting with " + std::to_string(fallback));
    attempt(2, fallback);
    return;
  }
  failConnect(SocketSummaryError::of(std::move(error)));
}

void QvLocalConnection::onConnectTimeout() {
  std::string seconds;
  connectTimeoutMs(&seconds);
  nlohmann::ordered_json record;
  record["message"] = "Closing connection to " + dialledKey() + ". Could not connect within " + seconds + "s.";
  hooks_.postLog(std::move(record), "zazavaRezivu-connectTimeout");
  failConnect(SocketSummaryError::of(SOCKET_ERROR::TIMEOUT_CONNECTING));
}

// The state stays Connecting with done_ empty. A later close() can therefore still report the
// failure, and the watchdog no longer counts the connect deadline.
void QvLocalConnection::failConnect(SocketSummaryError error) {
  // Closing the socket and cancelling the lookup can still produce handlers; the new number makes
  // them return without acting.
  ++connectGeneration_;
  if (resolver_) resolver_->cancel();
  error_code ignored;
  socket_.close(ignored);
  summary_.error = std::move(error);
  // Moved out before the call, so that it cannot run twice and the callback is free to close the
  // connection.
  if (auto done = std::move(done_)) done(false);
}

void QvLocalConnection::onConnected(const tcp::endpoint& peer) {
  // Fails when the connection was closed in the meantime; nothing is reported then.
  if (!moveTo(State::Open)) return;
  resolver_.reset();
  // Measured from connect(), so a failed first attempt is included.
  summary_.connectTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count();
  // The peer of a connected socket is the address it dialled.
  summary_.remoteAddress = peer.address().to_string();
  lastActivity_ = Clock::now();
  if (auto done = std::move(done_)) done(true);
}

// ---------------------------------------------------------------- reading

void QvLocalConnection::relay(Callback end) {
  end_ = std::move(end);
  readMode_ = ReadMode::Relay;
  startReading();
}

void QvLocalConnection::read(OnData onData, Callback end) {
  end_ = std::move(end);
  onData_ = std::move(onData);
  readMode_ = ReadMode::Callback;
  startReading();
}

// Delivers one chunk and then falls back to no reading, so each further chunk needs another call.
// An `end` left empty keeps the one set before, and the "Connection: close" check is not started
// here.
void QvLocalConnection::readOnce(OnData onData, Callback end) {
  if (end) end_ = std::move(end);
  onData_ = std::move(onData);
  readMode_ = ReadMode::Once;
  waitReadable();
}

void QvLocalConnection::startReading() {
  // A host already on record is not checked again; for others the scan starts afresh with the next
  // chunk.
  if (!hooks_.perfWarned(dialledKey())) {
    perf_ = PerfState::AwaitFirst;
    perfBytes_ = 0;
  }
  waitReadable();
}

// At most one wait is pending at a time. A connection paused for back-pressure gets none here and
// has to be woken by one of the resume methods.
void QvLocalConnection::waitReadable() {
  if (state_ != State::Open || waitPending_ || pausedForDrain_ || readMode_ == ReadMode::None || !socket_.is_open())
    return;
  waitPending_ = true;
  net::asyncWaitReadable(socket_, [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
}

// It paused with bytes to read (it was woken for them, or its last read
// filled the buffer): it reads again without waiting for readability first
// (a wait would re-arm the socket, and be answered at once). Should the
// bytes be gone, the read ends in EAGAIN and waits. True when it is to read.
bool QvLocalConnection::endDrainPause() {
  if (!pausedForDrain_) return false;
  pausedForDrain_ = false;
  if (state_ != State::Open || waitPending_ || readMode_ == ReadMode::None || !socket_.is_open()) return false;
  // No wait is really pending, but the flag keeps waitReadable() from starting one before
  // onReadable() runs and clears it.
  waitPending_ = true;
  return true;
}

void QvLocalConnection::resumeAfterDrain() {
  if (endDrainPause())
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->onReadable(error_code{}); });
}

// Reads inside the caller's own call, so listeners may run and frames may be sent before it
// returns. The other form goes through the loop first.
void QvLocalConnection::resumeAfterDrainNow() {
  if (endDrainPause()) onReadable(error_code{});
}

void QvLocalConnection::onReadable(const error_code& ec) {
  waitPending_ = false;
  if (state_ != State::Open) return;
  if (ec) {
    // An aborted wait comes from closing or cancelling the socket here and is no error of the
    // peer.
    if (ec != asio::error::operation_aborted) onSocketError(ec, "read");
    return;
  }
  for (int i = 0; i < MAX_READS_PER_WAKE; ++i) {
    const ReadStep step = readChunk();
    if (step == ReadStep::Stop) return;
    if (step == ReadStep::Wait) break;
  }
  // Reached when the socket is empty or has used up its 8 reads. If bytes remain, the new wait
  // completes soon, after other handlers had a chance to run.
  waitReadable();
}

QvLocalConnection::ReadStep QvLocalConnection::readChunk() {
  if (readMode_ == ReadMode::None || writeFailed_) return ReadStep::Stop;
  RepeaterLink* link = readMode_ == ReadMode::Relay ? openLink() : nullptr;
  // Asked before the read, so that the bytes stay in the socket and TCP slows the sender down.
  // Stop arms no wait, so reading goes on only when a resume method is called.
  if (link && hooks_.holdReading(*this, *link)) {
    pausedForDrain_ = true;
    return ReadStep::Stop;
  }
  // Every connection reads into the server's one large buffer: an idle
  // connection holds none, and a busy one takes as much as the socket has
  // in one call. The frame gets the bytes with the one copy it needs.
  const size_t want = READ_CHUNK_MAX;
  // The bytes are valid only until another read goes into the shared buffer. A listener that needs
  // them longer has to copy them.
  uint8_t* dst = hooks_.readBuffer(want);
  error_code ec;
  const size_t got = socket_.read_some(asio::buffer(dst, want), ec);
  if (wouldBlock(ec)) {
    // Empty (a short read is no proof: the peer's end may wait behind it).
    net::noteDrained(socket_);
    return ReadStep::Wait;
  }
  if (ec == asio::error::eof) {
    onPeerEnded();
    return ReadStep::Stop;
  }
  if (ec) {
    onSocketError(ec, "read");
    return ReadStep::Stop;
  }
  const std::span<const uint8_t> chunk(dst, got);
  // Counted before delivery, as the callback may close the connection and the summary must include
  // this chunk.
  afterChunk(chunk);
  switch (readMode_) {
    case ReadMode::Relay:
      if (link) sendChunk(*link, chunk);
      break;
    case ReadMode::Callback:
      // A copy: the callback may detach this connection, and its listeners with it.
      if (onData_) {
        auto onData = onData_;
        onData(chunk);
      }
      break;
    case ReadMode::Once: {
      // Cleared before the callback, which may choose a new mode by calling read(), relay() or
      // readOnce(). That call sets up its own wait, so this one stops.
      readMode_ = ReadMode::None;
      auto onData = std::move(onData_);
      onData_ = nullptr;
      if (onData) onData(chunk);
      return ReadStep::Stop;
    }
    case ReadMode::None:
      return ReadStep::Stop;
  }
  // The delivery may have closed or detached the connection.
  if (state_ != State::Open) return ReadStep::Stop;
  // A short read drained the socket: wait for more rather than ask again.
  return got < want ? ReadStep::Wait : ReadStep::More;
}

// Passes on bytes that were read earlier, such as a chunk delivered by readOnce(). The counters
// are left alone, since afterChunk() has already counted what this connection read.
void QvLocalConnection::relayChunk(std::span<const uint8_t> chunk) {
  if (chunk.empty()) return;
  if (auto* link = openLink()) sendChunk(*link, chunk);
}

void QvLocalConnection::sendChunk(RepeaterLink& link, std::span<const uint8_t> chunk) {
  // Both log texts are built only when their level is on, as this runs for each chunk relayed.
  if (log_.requestParsingOn()) hooks_.logResponse(chunk, target_.key(), ref, repeaterId);
  if (log_.debugOn())
    hooks_.logLine("Writing " + std::to_string(chunk.size()) + " bytes response from: " + target_.key(),
                   proxy_ ? std::optional<ProxyRecord>(*proxy_) : std::nullopt, throughProxy_);
  // Straight from the read buffer into the transport's outgoing bytes when
  // nothing waits before it; else built as a frame of its own and queued.
  link.sendData(ref, chunk);
}

void QvLocalConnection::afterChunk(std::span<const uint8_t> chunk) {
  summary_.downstream += chunk.size();
  lastActivity_ = Clock::now();
  // Data has arrived since the last write, so the limit on waiting for an answer is lifted until
  // the next write.
  readTimerArmed_ = false;
  if (perf_ != PerfState::Off) checkPerf(chunk);
}

// Looks for "connection: close" in the head of a response and reports the result once. A first
// chunk without "HTTP" at its start ends the check with "not found".
void QvLocalConnection::checkPerf(std::span<const uint8_t> chunk) {
  const std::string key = dialledKey();
  auto finish = [&](bool found) {
    perf_ = PerfState::Off;
    hooks_.perfChecked(key, found);
  };
  if (perf_ == PerfState::AwaitFirst) {
    if (chunk.size() < 4 || std::memcmp(chunk.data(), "HTTP", 4) != 0) return finish(false);
    perf_ = PerfState::Scanning;
  }
  // The limit counts the chunks before this one, and each chunk is searched whole. After chunks of
  // 300 and 250 bytes the count is 550, and the third ends the check unsearched.
  if (perfBytes_ >= PERF_SCAN_LIMIT) return finish(false);
  // This must come before the test for the end of the head: a head that fits into one chunk
  // contains both.
  if (containsNoCase(chunk, "connection: close")) return finish(true);
  if (contains(chunk, "\r\n\r\n")) return finish(false);
  perfBytes_ += chunk.size();
}

void QvLocalConnection::onPeerEnded() {
  // Remembered for the teardown, which then skips the half close. The state stays Open: ending the
  // connection is left to the `end` callback.
  peerEnded_ = true;
  summary_.error = SocketSummaryError::of(SOCKET_ERROR::SERVER_CLOSED_SOCKET);
  if (end_) {
    // A copy is called, as the callback may detach the connection and so clear end_.
    auto end = end_;
    end();
  }
}

void QvLocalConnection::onSocketError(const error_code& ec, const char* syscall) {
  SystemSocketError error = SystemSocketError::onStream(ec, syscall);
  if (log_.verboseOn())
    log_.verbose(" Error on upstream socket: ", LogError{"Error", std::string(syscall) + " " + error.code()},
                 "refid = ", ref);
  // The first summary has already gone out with the close, so the failed write is sent in a second
  // one.
  if (isClosed()) {
    summary_.error = SocketSummaryError::of(SOCKET_ERROR::SOCKET_END_WRITE_ERROR);
    sendSummaryFrame(summary_.toJson());
  }
  summary_.error = SocketSummaryError::of(std::move(error));
  if (state_ != State::Open) return;
  // The socket is gone, with what was queued for it; its close follows the error.
  error_code ignored;
  socket_.close(ignored);
  // Only the waiting buffer is given back. One being written is still in use by its async_write,
  // and onFlushed() releases it.
  if (out_ && out_->pending.capacity()) hooks_.writeBuffers().release(std::move(out_->pending));
  if (out_) out_->pending = {};
  setQueued(0);
  onSocketClosed();
}

// The summary sent names the write error; afterwards the record is left with the destroyed-stream
// error, which is what a later close() takes into account.
void QvLocalConnection::onWriteAfterClose() {
  if (log_.verboseOn())
    log_.verbose(" Error on upstream socket: ",
                 LogError{"Error [ERR_STREAM_DESTROYED]", "Cannot call write after a stream was destroyed"},
                 "refid = ", ref);
  summary_.error = SocketSummaryError::of(SOCKET_ERROR::SOCKET_END_WRITE_ERROR);
  sendSummaryFrame(summary_.toJson());
  summary_.error = SocketSummaryError::of(SystemSocketError::streamDestroyed());
}

void QvLocalConnection::onSocketClosed() {
  // Neither the read nor the write limit may fire once the socket is gone.
  readTimerArmed_ = false;
  writeTimerArmed_ = false;
  if (end_) {
    auto end = end_;
    end();
  }
}

// ---------------------------------------------------------------- writing

void QvLocalConnection::write(std::span<const uint8_t> bytes, Callback written) {
  if (state_ == State::Detached) return;
  if (state_ != State::Open || !socket_.is_open()) {
    onWriteAfterClose();
    return;
  }
  summary_.upstream += bytes.size();
  // accepted_ and flushed_ are running totals of bytes taken and bytes handed to the socket;
  // comparing them tells which callbacks are due.
  accepted_ += bytes.size();
  noteWrite();
  // A direct write is possible only while nothing is queued; otherwise these bytes would overtake
  // earlier ones.
  if (!flushing_ && !hasPending() && !bytes.empty()) {
    error_code ec;
    const size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && !wouldBlock(ec)) {
      // Reported once, as the runtime does, after the current frame's work.
      writeFailed_ = true;
      asio::post(timer_.get_executor(), [self = shared_from_this(), ec] {
        if (self->state_ == State::Open && self->socket_.is_open()) self->onSocketError(ec, "write");
      });
      return;
    }
    if (!ec) {
      flushed_ += sent;
      bytes = bytes.subspan(sent);
    }
  }
  if (bytes.empty()) {
    if (written) asio::post(timer_.get_executor(), std::move(written));
    return;
  }
  if (out().pending.capacity() == 0) out().pending = hooks_.writeBuffers().acquire();
  out().pending.insert(out().pending.end(), bytes.begin(), bytes.end());
  // If 1000 bytes are accepted first of all and 600 go out directly, 400 are queued with the mark
  // 1000. The flush of those 400 brings flushed_ to 1000, and the callback runs.
  if (written) out().writtenCallbacks.emplace_back(accepted_, std::move(written));
  setQueued(queued_ + bytes.size());
  if (!flushing_) startFlush();
}

void QvLocalConnection::startFlush() {
  // Two buffers are needed because the one being written must not move or change. Bytes that
  // arrive during the flush gather in the other and go out together in the next.
  std::swap(out().writing, out().pending);
  flushing_ = true;
  asio::async_write(socket_, asio::buffer(out().writing),
                    [self = shared_from_this()](const error_code& ec, size_t n) { self->onFlushed(ec, n); });
}

void QvLocalConnection::onFlushed(const error_code& ec, size_t bytes) {
  flushing_ = false;
  flushed_ += bytes;
  // The whole buffer leaves the account, even when an error cut the write short.
  const size_t done = out().writing.size();
  hooks_.writeBuffers().release(std::move(out().writing));
  out().writing = {};
  // After a socket error the account is already at 0 while this flush was still pending; the test
  // prevents an underflow.
  setQueued(queued_ >= done ? queued_ - done : 0);
  lastActivity_ = Clock::now();
  runWrittenCallbacks();
  if (ec) {
    if (state_ != State::Open) {
      // The close already reported this connection; what it could not write is lost with it.
      hooks_.writeBuffers().release(std::move(out().pending));
      out().pending = {};
      setQueued(0);
      if (state_ == State::Lingering) endLinger();
      return;
    }
    // An aborted write follows from the socket being closed here, which has been dealt with
    // already.
    if (ec != asio::error::operation_aborted) onSocketError(ec, "write");
    return;
  }
  if (!out().pending.empty()) {
    startFlush();
    return;
  }
  if (out().pending.capacity()) {
    hooks_.writeBuffers().release(std::move(out().pending));
    out().pending = {};
  }
  // The last byte is out, so a connection that was closed while writing can now be torn down.
  if (state_ == State::Lingering) endLinger();
}

// All changes to the queued bytes go through here, so that the owner's sum per repeater id stays
// right. It is told the difference: from 500 to 200 reports -300.
void QvLocalConnection::setQueued(size_t bytes) {
  const auto delta = static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(queued_);
  queued_ = bytes;
  if (delta) hooks_.adjustQueued(repeaterId, delta);
}

void QvLocalConnection::runWrittenCallbacks() {
  while (!out().writtenCallbacks.empty() && out().writtenCallbacks.front().first <= flushed_) {
    auto cb = std::move(out().writtenCallbacks.front().second);
    // Taken off the list before the call, as the callback may write again or tear the connection
    // down and so change the list.
    out().writtenCallbacks.erase(out().writtenCallbacks.begin());
    if (cb) cb();
  }
}

// ---------------------------------------------------------------- close

void QvLocalConnection::endConnection() {
  // The end frame goes first, since close() sends the summary frame.
  if (auto* link = openLink()) link->send(ref, CODE_END, {});
  close();
}

void QvLocalConnection::endWithError(SystemSocketError error) {
  if (state_ != State::Connecting && state_ != State::Open) return;
  summary_.error = SocketSummaryError::of(std::move(error));
  endConnection();
}

void QvLocalConnection::close(CloseReason reason) {
  // Lets the accounts below be settled only once: a second close returns here.
  if (state_ != State::Connecting && state_ != State::Open) return;
  // The owner may let go of this connection when its socket goes.
  auto self = shared_from_this();
  const bool wasOpen = state_ == State::Open;
  const bool socketOpen = socket_.is_open();
  // The age is fixed at this moment; time spent lingering is not added.
  refreshSummary();
  // What the tunnel sent before the close still reaches the local side.
  moveTo(flushing_ || hasPending() ? State::Lingering : State::Closed);
  // The reason and the error recorded so far together decide the final error and whether the close
  // counts as a success.
  const CloseClassification outcome = classifyClose(reason, summary_.error);
  summary_.error = outcome.error;
  summary_.connectionStatus = outcome.success ? "success" : "error";
  hooks_.countClose(summary_, outcome.success);
  const nlohmann::ordered_json json = summary_.toJson();
  if (hooks_.dashboardWanted()) hooks_.sendKavrel({{"state", 2}, {"msg", json}, {"ref", ref}, {"code", "kavrel"}});
  sendSummaryFrame(json);

  // Stopped while dialling: the attempt ends here and never reports.
  done_ = nullptr;
  ++connectGeneration_;
  if (resolver_) resolver_->cancel();
  readMode_ = ReadMode::None;
  readTimerArmed_ = false;
  writeTimerArmed_ = false;
  idleLimit_ = std::chrono::milliseconds(0);
  if (state_ == State::Lingering) {
    // The watchdog ends the lingering if the local side does not take the remaining bytes within
    // the limit. Until then the owner is not told and the connection stays live.
    lingerDeadline_ = Clock::now() + LINGER_LIMIT;
    armWatchdog();
  } else {
    // The half close applies only to a connection that was open and whose peer has not ended its
    // side.
    finishTeardown(wasOpen && !peerEnded_);
  }
  // The socket's close, as its owner sees it, comes after the close call.
  if (wasOpen && socketOpen)
    asio::post(timer_.get_executor(), [self] {
      if (self->state_ != State::Detached) self->onSocketClosed();
    });
}

void QvLocalConnection::closeWithError(SocketSummaryError error) {
  // Without this test the error of a connection already reported would be overwritten.
  if (state_ != State::Connecting && state_ != State::Open) return;
  summary_.error = std::move(error);
  close();
}

void QvLocalConnection::endLinger() {
  if (!moveTo(State::Closed)) return;
  finishTeardown(!peerEnded_);
}

// The common end of close(), endLinger() and removeAllListeners(): the socket, the buffers, the
// queue account and the timer are given up, in that order, before the owner is told.
void QvLocalConnection::finishTeardown(bool halfClose) {
  error_code ignored;
  if (halfClose && socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  if (out_) {
    // During a flush the buffer is still referred to by async_write; its handler runs later and
    // releases it.
    if (!flushing_) {
      if (out_->writing.capacity()) hooks_.writeBuffers().release(std::move(out_->writing));
      out_->writing = {};
    }
    if (out_->pending.capacity()) hooks_.writeBuffers().release(std::move(out_->pending));
    out_->pending = {};
    out_->writtenCallbacks.clear();
  }
  setQueued(0);
  timerPending_ = false;
  timer_.cancel();
  // This comes last, as the owner may let go of the connection here. The callers keep it alive
  // with a shared pointer of their own.
  hooks_.finished(*this);
}

// Drops an open connection silently: no summary, no counter and no frame, and queued bytes are
// discarded. In other states it does nothing, so a connection still dialling has to be ended with
// close().
void QvLocalConnection::removeAllListeners() {
  auto self = shared_from_this();
  if (!moveTo(State::Detached)) return;
  done_ = nullptr;
  ++connectGeneration_;
  if (resolver_) resolver_->cancel();
  readMode_ = ReadMode::None;
  end_ = nullptr;
  onData_ = nullptr;
  onIdle_ = nullptr;
  onWriteTimer_ = nullptr;
  readTimerArmed_ = false;
  writeTimerArmed_ = false;
  idleLimit_ = std::chrono::milliseconds(0);
  finishTeardown(false);
}

// Closed and Detached are final. Lingering can be reached only from Open, since nothing can be
// queued before that.
bool QvLocalConnection::canMove(State from, State to) {
  switch (from) {
    case State::Connecting:
      return to == State::Open || to == State::Closed;
    case State::Open:
      return to == State::Lingering || to == State::Closed || to == State::Detached;
    case State::Lingering:
      return to == State::Closed;
    case State::Closed:
    case State::Detached:
      return false;
  }
  return false;
}

bool QvLocalConnection::moveTo(State next) {
  if (!canMove(state_, next)) return false;
  state_ = next;
  return true;
}

void QvLocalConnection::sendSummaryFrame(const nlohmann::ordered_json& summary) {
  // Sent over a link that still exists, without asking whether it is open, unlike data and end
  // frames.
  if (auto link = repeaterLink.lock()) link->send(ref, CODE_SOCKET_SUMMARY, asBytes(summaryText(summary)));
}

// The pointer returned does not keep the link alive, so it is meant for use at once and not for
// storing.
RepeaterLink* QvLocalConnection::openLink() const {
  auto link = repeaterLink.lock();
  return link && link->isOpen() ? link.get() : nullptr;
}

// ---------------------------------------------------------------- summary

void QvLocalConnection::refreshSummary() {
  summary_.refId = ref;
  summary_.host = target_.host;
  summary_.port = target_.port;
  summary_.aliveTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count();
}

nlohmann::ordered_json QvLocalConnection::getSocketSummaryData() {
  // Once closed, the figures stay as they were at the close.
  if (!isClosed()) refreshSummary();
  return summary_.toJson();
}

std::optional<std::string> QvLocalConnection::getAddrInfo() const {
  error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return peer.address().to_string();
}

// ---------------------------------------------------------------- time-outs

void QvLocalConnection::timeout(std::chrono::milliseconds limit, Callback onIdle) {
  idleLimit_ = limit;
  onIdle_ = std::move(onIdle);
  lastActivity_ = Clock::now();
  armWatchdog();
}

// Fires once at most, and the first write() disarms it through noteWrite().
void QvLocalConnection::setWriteTimeout(std::chrono::milliseconds limit, Callback onTimer) {
  onWriteTimer_ = std::move(onTimer);
  writeTimerArmed_ = true;
  writeDeadline_ = Clock::now() + limit;
  armWatchdog();
}

void QvLocalConnection::noteWrite() {
  const auto now = Clock::now();
  writeTimerArmed_ = false;
  readTimerArmed_ = true;
  readLimit_ = std::chrono::milliseconds(int64_t{options_.socketTimeout()} * 1000);
  readDeadline_ = now + readLimit_;
  lastActivity_ = now;
  // A pending wait that fires earlier is left alone and looks again then, which spares setting the
  // timer anew on each write.
  if (!timerPending_ || readDeadline_ < timerDeadline_) armWatchdog();
}

// Keeps one timer for the nearest deadline. With a wait pending for second 10 and a new deadline
// at second 40, nothing changes: at 10 onWatchdog() finds nothing due and arms the timer for 40.
void QvLocalConnection::armWatchdog() {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  // Connecting: while an attempt is under way (its completion is pending).
  if (state_ == State::Connecting && done_) consider(connectDeadline_);
  if (state_ == State::Lingering) consider(lingerDeadline_);
  if (state_ == State::Open) {
    if (writeTimerArmed_) consider(writeDeadline_);
    if (readTimerArmed_) consider(readDeadline_);
    if (idleLimit_.count() > 0) consider(lastActivity_ + idleLimit_);
  }
  // A pending wait that fires no later than needed re-evaluates then.
  if (!next || (timerPending_ && timerDeadline_ <= *next)) return;
  timerPending_ = true;
  timerDeadline_ = *next;
  timer_.expires_at(*next);
  timer_.async_wait([self = shared_from_this(), deadline = *next](const error_code& ec) {
    // Setting a new expiry cancels the old wait, but its handler may already be queued without an
    // error. The comparison of deadlines turns it away.
    if (ec || !self->timerPending_ || self->timerDeadline_ != deadline) return;
    self->timerPending_ = false;
    self->onWatchdog();
  });
}

void QvLocalConnection::onWatchdog() {
  const auto now = Clock::now();
  if (state_ == State::Lingering && now >= lingerDeadline_) {
    endLinger();
    return;
  }
  if (state_ == State::Closed || state_ == State::Detached) return;
  if (state_ == State::Connecting && done_ && now >= connectDeadline_) {
    onConnectTimeout();
    return;
  }
  if (state_ == State::Open) {
    enum class Due { None, Write, Read, Idle } due = Due::None;
    Clock::time_point earliest = Clock::time_point::max();
    auto check = [&](bool armed, Clock::time_point at, Due which) {
      // The deadline that passed first wins, and on a tie the order is write, read, idle. Another
      // one also overdue gets its turn at the next wake.
      if (armed && at <= now && at < earliest) {
        earliest = at;
        due = which;
      }
    };
    check(writeTimerArmed_, writeDeadline_, Due::Write);
    check(readTimerArmed_, readDeadline_, Due::Read);
    check(idleLimit_.count() > 0, lastActivity_ + idleLimit_, Due::Idle);
    switch (due) {
      case Due::Write: {
        // Disarmed before the callback, which may set a new limit. The connection is not closed
        // here: the error is recorded for the close that the callback may make.
        writeTimerArmed_ = false;
        summary_.error = SocketSummaryError::of(SOCKET_ERROR::NO_DATA_WRITTEN);
        log_.debug("Closing connection to " + dialledKey() + ". No data received after connect in last 100 seconds.");
        if (auto cb = onWriteTimer_) cb();
        break;
      }
      case Due::Read: {
        readTimerArmed_ = false;
        summary_.error = SocketSummaryError::of(SOCKET_ERROR::NO_DATA_RECEIVED);
        log_.debug("Closing connection to " + dialledKey() + ". No data received after write in last " +
                   std::to_string(readLimit_.count()) + " ms. for ref " + std::to_string(ref));
        if (auto end = end_) end();
        break;
      }
      case Due::Idle: {
        // Counted as activity, so that a connection its owner keeps open gets another full idle
        // period instead of firing again at once.
        lastActivity_ = now;
        summary_.error = SocketSummaryError::of(SOCKET_ERROR::INACTIVITY);
        log_.debug("Closing connection to " + dialledKey() + " due to inactivity.");
        if (auto cb = onIdle_) cb();
        break;
      }
      case Due::None:
        break;
    }
  }
  // The callback may have changed the state, so the deadlines are gathered anew; a closed
  // connection has none and the timer stays off.
  armWatchdog();
}

}  // namespace qv
