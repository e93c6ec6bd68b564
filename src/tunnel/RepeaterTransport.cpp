#include "tunnel/RepeaterTransport.hpp"

#include <boost/asio/post.hpp>

#include "net/WebSocketClient.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace qv {

namespace {

class FailingTransport final : public net::MessageChannel, public std::enable_shared_from_this<FailingTransport> {
 public:
  FailingTransport(boost::asio::any_io_executor ex, std::string message)
      : ex_(std::move(ex)), message_(std::move(message)) {}

  void start() override {
    boost::asio::post(ex_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      std::shared_ptr<const Handlers> h = self->handlers_;
      if (h->onerror) h->onerror({self->message_, ""});
      h = self->handlers_;
      if (h->onclose) h->onclose(1006);
    });
  }
  int readyState() const override { return closed_ ? CLOSED : CONNECTING; }
  bool isOpen() const override { return false; }
  bool isClosingOrClosed() const override { return closed_; }
  std::vector<uint8_t> acquireBuffer() override { return {}; }
  void send(std::vector<uint8_t>) override {}
  void close() override { closed_ = true; }
  size_t bufferedAmount() const override { return 0; }
  void setLowWaterMark(size_t) override {}
  void setReadPaused(bool) override {}

 private:
  boost::asio::any_io_executor ex_;
  std::string message_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<net::MessageChannel> makeFailingTransport(boost::asio::any_io_executor executor, std::string message) {
  return std::make_shared<FailingTransport>(std::move(executor), std::move(message));
}

std::shared_ptr<net::MessageChannel> makeDefaultRepeaterTransport(RepeaterPool& pool, const RepeaterUrl& url) {
  if (!url.isWebSocket())
    return makeFailingTransport(pool.io().get_executor(), "HTTP transport to " + url.host + " is not available");
  net::WebSocketClientOptions o;
  o.host = url.host;
  o.port = url.port;
  o.target = url.target;
  o.tls = url.isSecure();
  if (o.tls) o.tlsContext = pool.tlsContext();
  o.open = pool.connectTcp;
  o.writeBufferBytes = 256 * 1024;
  return net::makeWebSocketClient(pool.io().get_executor(), std::move(o));
}

}  // namespace qv
