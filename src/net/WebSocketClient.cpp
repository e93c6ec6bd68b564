#include "net/WebSocketClient.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <type_traits>

#include "net/BufferPool.hpp"
#include "net/ConnectErrors.hpp"
#include "net/GatheringStream.hpp"
#include "net/TlsClient.hpp"
#include "net/UrlText.hpp"
#include "net/WebSocketFrames.hpp"

namespace qv::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Plain connections gather their writes: every frame of one turn of the
// loop, and all that comes while a write is under way, leave in one write.
using PlainStream = websocket::stream<GatheringStream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Whether the server accepted per-message deflate in its upgrade answer.
bool deflateAccepted(const http::response<http::string_body>& response) {
  std::string extensions(response[http::field::sec_websocket_extensions]);
  for (auto& c : extensions) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extensions.find("permessage-deflate") != std::string::npos;
}

// What the read buffer may keep between messages.
constexpr size_t kKeptReadBuffer = 1u << 20;

template <class Ws>
class WebSocketClient final : public MessageChannel, public std::enable_shared_from_this<WebSocketClient<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsStream>;

 public:
  // The life of a client. Every move goes through `moveTo`, which refuses
  // any move not listed here:
  //
  //   from         to           when
  //   Created      Dialling     start()
  //   Created      Closed       close() before start()
  //   Dialling     Handshaking  the route opened the byte stream
  //   Dialling     Abandoning   the open time-out passed: the route is cancelled
  //   Dialling     Closed       close(), or the route failed
  //   Handshaking  Open         the server accepted the upgrade
  //   Handshaking  Abandoning   the open time-out passed: the socket is closed under the handshake
  //   Handshaking  Closed       close(), or TLS or the upgrade failed
  //   Abandoning   Closed       the step under way ended (reported as the time-out), or close()
  //   Open         Draining     close() while messages wait: they go out ahead of the close frame
  //   Open         Closing      close() with nothing waiting: the close handshake starts
  //   Open         Closed       the peer closed, the connection broke or the peer broke the protocol
  //   Draining     Closing      the last waiting message is out
  //   Draining     Closed       the close time-out passed
  //   Closing      Closed       the close handshake ended, or its time-out passed
  //
  // Closed is final. Only an Open client takes messages to send and reads;
  // its owner sees the ready state Connecting before Open and Closing for
  // Draining and Closing.
  enum class Phase : uint8_t { Created, Dialling, Handshaking, Abandoning, Open, Draining, Closing, Closed };
  static bool canMove(Phase from, Phase to) {
    switch (from) {
      case Phase::Created:
        return to == Phase::Dialling || to == Phase::Closed;
      case Phase::Dialling:
        return to == Phase::Handshaking || to == Phase::Abandoning || to == Phase::Closed;
      case Phase::Handshaking:
        return to == Phase::Open || to == Phase::Abandoning || to == Phase::Closed;
      case Phase::Abandoning:
        return to == Phase::Closed;
      case Phase::Open:
        return to == Phase::Draining || to == Phase::Closing || to == Phase::Closed;
      case Phase::Draining:
        return to == Phase::Closing || to == Phase::Closed;
      case Phase::Closing:
        return to == Phase::Closed;
      case Phase::Closed:
        return false;
    }
    return false;
  }

  template <class... StreamArgs>
  WebSocketClient(WebSocketClientOptions options, asio::any_io_executor ex, StreamArgs&&... streamArgs)
      : opts_(std::move(options)), ws_(ex, std::forward<StreamArgs>(streamArgs)...), openTimer_(ex), closeTimer_(ex) {
    if (!opts_.open) opts_.open = directStreamOpener();
  }

  void start() override {
    if (!moveTo(Phase::Dialling)) return;
    auto self = this->shared_from_this();
    openTimer_.expires_after(opts_.openTimeout);
    openTimer_.async_wait([self](const error_code& ec) {
      if (!ec) self->abandonOpening();
    });
    StreamTarget target;
    target.host = opts_.host;
    target.port = std::to_string(opts_.port);
    target.scheme = kTls ? Scheme::Https : Scheme::Http;
    target.url = std::string(kTls ? "https://" : "http://") + hostForUrl(opts_.host) + ":" + target.port + opts_.target;
    opts_.open(ws_.get_executor(), target, openCancel_.slot(),
               [self](error_code ec, OpenedStream stream) { self->onConnected(ec, std::move(stream)); });
  }

  ReadyState readyState() const override {
    switch (phase_) {
      case Phase::Created:
      case Phase::Dialling:
      case Phase::Handshaking:
      case Phase::Abandoning:
        return ReadyState::Connecting;
      case Phase::Open:
        return ReadyState::Open;
      case Phase::Draining:
      case Phase::Closing:
        return ReadyState::Closing;
      case Phase::Closed:
        break;
    }
    return ReadyState::Closed;
  }
  bool isOpen() const override { return phase_ == Phase::Open; }
  bool isClosingOrClosed() const override {
    return phase_ == Phase::Draining || phase_ == Phase::Closing || phase_ == Phase::Closed;
  }

  std::vector<uint8_t> acquireBuffer() override { return pool_.acquire(); }

  void send(std::vector<uint8_t> message) override { enqueue(std::move(message), false); }
  void sendText(std::vector<uint8_t> message) override { enqueue(std::move(message), true); }

  bool readyForDirectSend() override {
    if constexpr (kTls) {
      return true;
    } else {
      if (!sendsDirect() || roomForDirect()) return true;
      roomWanted_ = true;
      return false;
    }
  }

  bool trySendNow(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    if constexpr (kTls) {
      return false;
    } else {
      if (!sendsDirect() || !roomForDirect()) return false;
      appendFrame(head, body);
      return true;
    }
  }

  void close() override {
    switch (phase_) {
      case Phase::Created:
      case Phase::Dialling:
      case Phase::Handshaking:
      case Phase::Abandoning: {
        const bool dialling = phase_ == Phase::Dialling;
        moveTo(Phase::Closed);
        openTimer_.cancel();
        stopOpening(dialling);
        return;
      }
      case Phase::Open:
        break;
      case Phase::Draining:
      case Phase::Closing:
      case Phase::Closed:
        return;
    }
    auto self = this->shared_from_this();
    closeTimer_.expires_after(opts_.closeTimeout);
    closeTimer_.async_wait([self](const error_code& ec) {
      if (ec) return;
      self->moveTo(Phase::Closed);
      self->closeSocket();
    });
    // What was queued before the close still goes out, ahead of the close frame.
    if (writing_ || !queue_.empty()) {
      moveTo(Phase::Draining);
    } else {
      moveTo(Phase::Closing);
      startClose();
    }
  }

  size_t bufferedAmount() const override {
    if constexpr (kTls) {
      return queued_;
    } else {
      return queued_ + ws_.next_layer().buffered();
    }
  }
  void setLowWaterMark(size_t bytes) override { lowWater_ = bytes; }
  size_t readBufferCapacity() const override { return readBuffer_.capacity(); }

  void setReadPaused(bool paused) override {
    paused_ = paused;
    if (paused_ || phase_ != Phase::Open) return;
    if (read_ == ReadStep::Held) {
      // The message that arrived while paused goes first.
      auto self = this->shared_from_this();
      read_ = ReadStep::Idle;
      deliver();
      if (paused_) return;
    }
    doRead();
  }

 private:
  // What the reading side is doing: nothing, waiting for a message, or
  // holding one that arrived while reading was paused.
  enum class ReadStep : uint8_t { Idle, Reading, Held };

  bool moveTo(Phase next) {
    if (!canMove(phase_, next)) return false;
    phase_ = next;
    return true;
  }

  tcp::socket& socket() {
    if constexpr (kTls) {
      return beast::get_lowest_layer(ws_).socket();
    } else {
      return ws_.next_layer().socket();
    }
  }

  void enqueue(std::vector<uint8_t> message, bool text) {
    if (phase_ != Phase::Open) {
      pool_.release(std::move(message));
      return;
    }
    queued_ += message.size();
    queue_.push_back({std::move(message), text});
    pump();
  }

  // Hands queued messages to the stream in order. Binary messages of a
  // plain connection without compression are framed here, straight into
  // the stream's buffer, while it has room; the others go through the
  // WebSocket stream, one at a time.
  void pump() {
    while (!writing_ && !queue_.empty()) {
      if constexpr (!kTls) {
        if (rawFrames_ && !queue_.front().text) {
          if (!ws_.next_layer().hasRoom()) return;
          std::vector<uint8_t> bytes = std::move(queue_.front().bytes);
          queue_.pop_front();
          appendFrame(bytes, {});
          queued_ -= bytes.size();
          pool_.release(std::move(bytes));
          continue;
        }
      }
      doWrite();
      return;
    }
    if (!writing_ && queue_.empty() && phase_ == Phase::Draining) {
      moveTo(Phase::Closing);
      startClose();
    }
    if constexpr (!kTls) {
      if (roomWanted_ && roomForDirect()) {
        roomWanted_ = false;
        emit(&Handlers::ondrain);
      }
    }
  }

  // Whether binary messages may go straight into the stream's buffer (a
  // plain open connection without compression and no message of the
  // WebSocket stream under way), and whether there is room for one now.
  bool sendsDirect() const { return rawFrames_ && phase_ == Phase::Open && !writing_; }
  bool roomForDirect() const {
    if constexpr (kTls) {
      return false;
    } else {
      return queue_.empty() && ws_.next_layer().hasRoom();
    }
  }

  // One binary frame of `first` then `second`, masked as one payload.
  void appendFrame(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    if constexpr (!kTls) {
      const MaskKey key = maskKeys_.next();
      const size_t size = first.size() + second.size();
      uint8_t header[MAX_CLIENT_FRAME_HEADER];
      const size_t headerSize = writeClientFrameHeader(header, WS_OPCODE_BINARY, size, key);
      uint8_t* out = ws_.next_layer().prepare(headerSize + size, size);
      std::memcpy(out, header, headerSize);
      maskCopy(out + headerSize, first.data(), first.size(), key);
      if (!second.empty()) {
        // The key goes on where the first part left it.
        const size_t phase = first.size() % 4;
        const MaskKey turned{key[phase], key[(phase + 1) % 4], key[(phase + 2) % 4], key[(phase + 3) % 4]};
        maskCopy(out + headerSize + first.size(), second.data(), second.size(), turned);
      }
      // Below the low-water mark nobody waits for a drain: the frame may go
      // out at once without one being reported.
      ws_.next_layer().commit(lowWater_ == 0 || bufferedAmount() < lowWater_);
    }
  }

  // The stream wrote out what it had gathered (`written` bytes).
  void onStreamFlushed(size_t written) {
    const size_t now = bufferedAmount();
    if (lowWater_ > 0 && now + written >= lowWater_ && now < lowWater_) {
      roomWanted_ = false;
      emit(&Handlers::ondrain);
    }
    pump();
  }

  void onStreamError(const error_code& ec) {
    if (sendFailed_) return;
    sendFailed_ = true;
    if (phase_ != Phase::Open) {
      dropQueue();
      return;
    }
    emit(&Handlers::onsenderror, std::span<const uint8_t>(), ChannelError{ec.message(), ec});
    dropQueue();
    if (read_ == ReadStep::Reading) {
      closeSocket();
    } else if (phase_ == Phase::Open) {
      onReadError(ec);
    }
  }

  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
  }

  // Gives up the stream being opened (the route may be a proxy handshake
  // that never ends) or the handshakes on it.
  void stopOpening(bool dialling) {
    if (dialling) openCancel_.emit(asio::cancellation_type::all);
    closeSocket();
  }

  // The open time-out passed: the step under way ends, and reports the
  // time-out rather than its own error.
  void abandonOpening() {
    const bool dialling = phase_ == Phase::Dialling;
    if (moveTo(Phase::Abandoning)) stopOpening(dialling);
  }

  template <class M, class... A>
  void emit(M Handlers::*member, A&&... args) {
    std::shared_ptr<const Handlers> h = handlers_;  // survives a swap inside the handler
    if (h && h.get()->*member) (h.get()->*member)(std::forward<A>(args)...);
  }

  void failOpen(ChannelError error) {
    openTimer_.cancel();
    if (phase_ == Phase::Abandoning) error = {"Opening handshake has timed out", asio::error::timed_out};
    moveTo(Phase::Closed);
    closeSocket();
    emit(&Handlers::onerror, error);
  }

  void onConnected(error_code ec, OpenedStream stream) {
    if (!ec && phase_ == Phase::Abandoning) ec = asio::error::timed_out;
    if (phase_ == Phase::Closed || ec) {
      error_code ignored;
      stream.socket.close(ignored);
    }
    if (phase_ == Phase::Closed) return;
    if (ec) {
      // A route that knows better (a proxy's refusal) says what went wrong.
      failOpen({stream.failure.empty() ? describeConnectError(ec, opts_.host, opts_.port) : stream.failure, ec});
      return;
    }
    moveTo(Phase::Handshaking);
    socket() = std::move(stream.socket);
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (!kTls) {
      std::weak_ptr<WebSocketClient> weak = this->shared_from_this();
      ws_.next_layer().onFlushed([weak](size_t written) {
        if (auto self = weak.lock()) self->onStreamFlushed(written);
      });
      ws_.next_layer().onFlushError([weak](const error_code& error) {
        if (auto self = weak.lock()) self->onStreamError(error);
      });
    }
    if constexpr (kTls) {
      if (!opts_.tlsContext) {
        failOpen({"no TLS context", {}});
        return;
      }
      SSL* ssl = ws_.next_layer().native_handle();
      if (error_code prep = prepareTlsClient(ssl, opts_.host)) {
        failOpen({prep.message(), {}});
        return;
      }
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [self](const error_code& tlsEc) {
        if (self->phase_ == Phase::Closed) return;
        if (tlsEc) {
          self->failOpen({describeTlsError(self->ws_.next_layer().native_handle(), tlsEc), {}});
          return;
        }
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    websocket::permessage_deflate pmd;
    pmd.client_enable = opts_.offerDeflate;
    pmd.compLevel = 6;
    pmd.memLevel = 8;
    // Small messages (pings, replies) are not worth compressing.
    pmd.msg_size_threshold = 1024;
    ws_.set_option(pmd);
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(opts_.writeBufferBytes);
    ws_.read_message_max(opts_.readMessageMax);

    const bool defaultPort = opts_.port == (kTls ? 443 : 80);
    std::string hostHeader = hostForUrl(opts_.host);
    if (!defaultPort) hostHeader += ":" + std::to_string(opts_.port);
    auto self = this->shared_from_this();
    ws_.async_handshake(response_, hostHeader, opts_.target, [self](const error_code& ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(const error_code& ec) {
    if (phase_ == Phase::Closed) return;
    // An upgrade that completes just as the time-out passed is still late.
    if (ec || phase_ == Phase::Abandoning) {
      const unsigned status = response_.result_int();
      if (status != 0 && status != 101) {
        failOpen({"Unexpected server response: " + std::to_string(status), {}});
      } else {
        failOpen({ec.message(), ec});
      }
      return;
    }
    openTimer_.cancel();
    // Compressed messages are left to the WebSocket stream.
    rawFrames_ = !kTls && !deflateAccepted(response_);
    response_ = {};
    moveTo(Phase::Open);
    emit(&Handlers::onopen);
    doRead();
  }

  void doRead() {
    if (read_ != ReadStep::Idle || paused_ || phase_ != Phase::Open) return;
    read_ = ReadStep::Reading;
    auto self = this->shared_from_this();
    ws_.async_read(readBuffer_, [self](const error_code& ec, size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    read_ = ReadStep::Idle;
    // Closed by us (a read under way ends with the close): nothing to report.
    if (phase_ != Phase::Open) return;
    if (ec) {
      onReadError(ec);
      return;
    }
    // A read already under way when reading was paused keeps its message
    // until reading resumes.
    if (paused_) {
      read_ = ReadStep::Held;
      return;
    }
    deliver();
    doRead();
  }

  void deliver() {
    auto data = readBuffer_.cdata();
    const std::span<const uint8_t> message(static_cast<const uint8_t*>(data.data()), data.size());
    const std::shared_ptr<const Handlers> h = handlers_;
    if (ws_.got_text() && h->ontextmessage) {
      h->ontextmessage(message);
    } else {
      emit(&Handlers::onmessage, message);
    }
    readBuffer_.consume(readBuffer_.size());
    // The buffer keeps the size of the largest message read; after a rare
    // large one that would stay held for the life of the connection.
    if (readBuffer_.capacity() > kKeptReadBuffer) readBuffer_ = beast::flat_buffer();
  }

  void onReadError(const error_code& ec) {
    moveTo(Phase::Closed);
    closeTimer_.cancel();
    if (ec == websocket::error::closed) {
      int code = static_cast<int>(ws_.reason().code);
      emit(&Handlers::onclose, code == 0 ? 1005 : code);
      return;
    }
    closeSocket();
    if (ec == websocket::condition::protocol_violation) {
      emit(&Handlers::onerror, ChannelError{ec.message(), {}});
      emit(&Handlers::onclose, 1002);
      return;
    }
    emit(&Handlers::onclose, 1006);
  }

  void doWrite() {
    writing_ = true;
    auto self = this->shared_from_this();
    ws_.text(queue_.front().text);
    ws_.async_write(asio::buffer(queue_.front().bytes), [self](const error_code& ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(const error_code& ec) {
    writing_ = false;
    std::vector<uint8_t> sent = std::move(queue_.front().bytes);
    queue_.pop_front();
    const size_t before = bufferedAmount();
    queued_ -= sent.size();
    if (ec) {
      if (sendFailed_) {
        dropQueue();
        return;
      }
      sendFailed_ = true;
      if (phase_ == Phase::Open) {
        emit(&Handlers::onsenderror, std::span<const uint8_t>(sent), ChannelError{ec.message(), ec});
        dropQueue();
        // The connection is gone: the pending read reports the close, or we
        // do when nothing is reading.
        if (read_ == ReadStep::Reading) {
          closeSocket();
        } else if (phase_ == Phase::Open) {
          onReadError(ec);
        }
      } else {
        dropQueue();
      }
      return;
    }
    pool_.release(std::move(sent));
    if (lowWater_ > 0 && before >= lowWater_ && bufferedAmount() < lowWater_) emit(&Handlers::ondrain);
    pump();
  }

  void dropQueue() {
    while (!queue_.empty()) {
      pool_.release(std::move(queue_.front().bytes));
      queue_.pop_front();
    }
    const size_t before = bufferedAmount();
    queued_ = 0;
    // Writers paused on a full queue must learn that it is empty now, even
    // though nothing of it was sent.
    if (lowWater_ > 0 && before >= lowWater_) emit(&Handlers::ondrain);
  }

  void startClose() {
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](const error_code&) {
      self->moveTo(Phase::Closed);
      self->closeTimer_.cancel();
      self->closeSocket();
    });
  }

  WebSocketClientOptions opts_;
  Ws ws_;
  asio::steady_timer openTimer_;
  asio::steady_timer closeTimer_;
  asio::cancellation_signal openCancel_;
  http::response<http::string_body> response_;
  beast::flat_buffer readBuffer_;
  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool text = false;
  };
  std::deque<Outgoing> queue_;
  BufferPool pool_;
  MaskKeySource maskKeys_;
  Phase phase_ = Phase::Created;
  ReadStep read_ = ReadStep::Idle;
  size_t queued_ = 0;
  size_t lowWater_ = 0;
  // A message of the WebSocket stream is being written (the stream takes
  // one at a time).
  bool writing_ = false;
  // The owner paused reading.
  bool paused_ = false;
  // Binary messages are framed here rather than by the WebSocket stream (a
  // plain connection whose server declined compression), fixed at open.
  bool rawFrames_ = false;
  // A writer was told that a message would not go straight out (see
  // readyForDirectSend); it hears of the room with ondrain.
  bool roomWanted_ = false;
  // A write failed: the first failure is the one reported.
  bool sendFailed_ = false;
};

}  // namespace

std::shared_ptr<MessageChannel> makeWebSocketClient(asio::any_io_executor executor, WebSocketClientOptions options) {
  if (options.tls) {
    auto ctx = options.tlsContext;
    if (!ctx) ctx = makeTlsClientContext();
    options.tlsContext = ctx;
    return std::make_shared<WebSocketClient<TlsStream>>(std::move(options), executor, *ctx);
  }
  return std::make_shared<WebSocketClient<PlainStream>>(std::move(options), executor);
}

}  // namespace qv::net
