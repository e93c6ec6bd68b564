/*
 * Opens a connection in up to two asynchronous steps: the route's opener yields a TCP socket,
 * which is then used as it is or wrapped in TLS and handshaken. Each path ends in a call of
 * `done`, and the stream counts as open only once its last step succeeded. The handlers capture a
 * bare `this`, and `closed_` tells them that close() came in between.
 */
#include "net/ClientStream.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "net/ConnectErrors.hpp"
#include "net/TlsClient.hpp"

namespace qv::net {

namespace asio = boost::asio;
using boost::system::error_code;

void ClientStream::open(const StreamOpener& opener, const StreamTarget& target, std::shared_ptr<asio::ssl::context> tls,
                        Opened done) {
  tlsContext_ = std::move(tls);
  if (!opener) {
    // Posted, because `done` must not run before open() returns.
    asio::post(ex_, [done = std::move(done)] { done(ChannelError{"no route to open a connection", {}}); });
    return;
  }
  opening_ = true;
  opener(ex_, target, cancel_.slot(),
         [this, target, done = std::move(done)](error_code ec, OpenedStream stream) mutable {
           onOpened(target, ec, std::move(stream), std::move(done));
         });
}

void ClientStream::onOpened(const StreamTarget& target, const error_code& openEc, OpenedStream stream, Opened done) {
  opening_ = false;
  error_code ec = openEc;
  // The opener may succeed although close() came first; this turns that into a failure, so the
  // fresh socket is closed and not kept.
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec) {
    error_code ignored;
    stream.socket.close(ignored);
    const uint16_t port = static_cast<uint16_t>(std::strtoul(target.port.c_str(), nullptr, 10));
    done(ChannelError{stream.failure.empty() ? describeConnectError(ec, target.host, port) : stream.failure, ec});
    return;
  }
  absoluteForm = stream.absoluteForm;
  extraHeaders = std::move(stream.extraHeaders);
  error_code ignored;
  stream.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (target.scheme != Scheme::Https) {
    plain_.emplace(std::move(stream.socket));
    open_ = true;
    done(std::nullopt);
    return;
  }
  if (!tlsContext_) {
    stream.socket.close(ignored);
    done(ChannelError{"no TLS context", {}});
    return;
  }
  tls_.emplace(std::move(stream.socket), *tlsContext_);
  if (error_code prep = prepareTlsClient(tls_->native_handle(), target.host)) {
    tls_->lowest_layer().close(ignored);
    done(ChannelError{prep.message(), {}});
    return;
  }
  tls_->async_handshake(asio::ssl::stream_base::client, [this, done = std::move(done)](const error_code& tlsEc) {
    // Looked at before the error: close() makes a running handshake fail, and that is reported as
    // "closed", not as a TLS error.
    if (closed_) {
      done(ChannelError{"closed", {}});
      return;
    }
    if (tlsEc) {
      done(ChannelError{describeTlsError(tls_->native_handle(), tlsEc), tlsEc});
      return;
    }
    open_ = true;
    done(std::nullopt);
  });
}

void ClientStream::close() {
  closed_ = true;
  open_ = false;
  // Until the opener finishes there is no socket here to close, so its cancellation slot is the
  // way to stop it.
  if (opening_) cancel_.emit(asio::cancellation_type::all);
  error_code ignored;
  if (plain_) plain_->close(ignored);
  if (tls_) tls_->lowest_layer().close(ignored);
}

}  // namespace qv::net
