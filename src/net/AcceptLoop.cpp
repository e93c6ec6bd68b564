/*
 * Runs one accept at a time on a listening socket and starts the next after the handler returns or
 * a retry pause ends. The socket, timer and handler live in a shared state that pending operations
 * hold only weakly, so destroying the loop does not leave them touching freed memory. A socket has
 * to be opened or adopted before the loop is started.
 */
#include "net/AcceptLoop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "net/Listener.hpp"

namespace qv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors of the one connection that was being accepted (it went before it
// could be taken): the next one may be taken at once.
bool connectionOnly(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         (ec.category() == boost::system::system_category() && ec.value() == EPROTO);
}

}  // namespace

struct AcceptLoop::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : acceptor(io), retry(io) {}

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  Handler onAccepted;
  unsigned failures = 0;

  void accept() {
    acceptor.async_accept([weak = weak_from_this()](const error_code& ec, tcp::socket socket) {
      auto self = weak.lock();
      // An accept may have completed just before the close, with its callback still queued; the
      // open check drops that connection.
      if (!self || !self->acceptor.is_open() || ec == asio::error::operation_aborted) return;
      if (ec) return self->failed(ec);
      self->failures = 0;
      closeOnExec(socket.native_handle());
      // The handler may close the loop; the state stays alive until it returns.
      self->onAccepted(std::move(socket));
      // Checked again because the handler may have closed the loop.
      if (self->acceptor.is_open()) self->accept();
    });
  }

  void failed(const error_code& ec) {
    if (connectionOnly(ec)) return accept();
    // The count goes up first, so the first failure already waits 10 ms.
    retry.expires_after(retryDelay(++failures));
    retry.async_wait([weak = weak_from_this()](const error_code& waitEc) {
      auto self = weak.lock();
      if (!waitEc && self && self->acceptor.is_open()) self->accept();
    });
  }
};

AcceptLoop::AcceptLoop(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

AcceptLoop::~AcceptLoop() { close(); }

error_code AcceptLoop::listen(const std::string& host, uint16_t port) {
  return openListener(state_->acceptor, host, port);
}

void AcceptLoop::adopt(tcp::acceptor acceptor) {
  closeOnExec(acceptor.native_handle());
  state_->acceptor = std::move(acceptor);
}

void AcceptLoop::start(Handler onAccepted) {
  // Set before the first accept, since every accepted connection is passed to it.
  state_->onAccepted = std::move(onAccepted);
  state_->failures = 0;
  if (state_->acceptor.is_open()) state_->accept();
}

void AcceptLoop::close() {
  error_code ignored;
  // Without this a waiting retry would stay pending on the io_context after the close.
  state_->retry.cancel();
  state_->acceptor.close(ignored);
}

bool AcceptLoop::isOpen() const { return state_->acceptor.is_open(); }

const tcp::acceptor& AcceptLoop::acceptor() const { return state_->acceptor; }

std::chrono::milliseconds AcceptLoop::retryDelay(unsigned failures) {
  constexpr std::chrono::milliseconds first{10};
  constexpr std::chrono::milliseconds most{500};
  if (failures == 0) return std::chrono::milliseconds{0};
  auto delay = first;
  // The pause is 10 ms after 1 failure, 20 after 2 and 320 after 6; after 7 it reaches 640 and is
  // cut to 500. Stopping there also keeps a long run of failures from overflowing it.
  for (unsigned i = 1; i < failures && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

}  // namespace qv::net
