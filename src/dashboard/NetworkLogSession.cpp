/*
 * Carries one browser connection from its HTTP request to a WebSocket that receives log messages.
 * The request is read first, then the gate decides between a plain answer, a bare 401 and the
 * upgrade; both refusals end the connection. Once open, a read loop and a write queue run side by
 * side. Each pending operation holds a shared pointer to the session, and its handler checks the
 * state before going on, because finish can close the session while operations are still
 * outstanding. All endings go through finish, which tells the gate.
 */
#include "dashboard/NetworkLogSession.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace qv::dashboard {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

}  // namespace

NetworkLogSession::NetworkLogSession(boost::asio::ip::tcp::socket socket, NetworkLogSessionOptions options,
                                     NetworkLogGate& gate)
    : options_(options), gate_(gate), ws_(std::move(socket)) {}

void NetworkLogSession::start() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(options_.headerLimit));
  // Nothing the browser sends here has a body worth reading.
  parser_->body_limit(8192);
  // Bounds the wait for the request, so a connection that sends nothing does not stay open.
  beast::get_lowest_layer(ws_).expires_after(options_.readTimeout);
  auto self = shared_from_this();
  http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                   [self](const error_code& ec, size_t) { self->onRequest(ec); });
}

void NetworkLogSession::onRequest(const error_code& ec) {
  // A stop during the read has already closed the session, so the gate must not be asked about it.
  if (state_ != State::Reading) return;
  if (ec) return finish();
  const auto& request = parser_->get();
  if (!websocket::is_upgrade(request)) {
    state_ = State::Answering;
    return answerPlain(gate_.plainAnswer(gate_.hostAllowed(request)));
  }
  switch (gate_.judgeUpgrade(request)) {
    case NetworkLogGate::Verdict::Accept:
      return upgrade();
    case NetworkLogGate::Verdict::BadHost:
      state_ = State::Answering;
      return answerPlain(gate_.plainAnswer(false));
    case NetworkLogGate::Verdict::Unauthorized:
      state_ = State::Answering;
      return refuseRaw("HTTP/1.1 401 Unauthorized\r\n\r\n");
  }
}

void NetworkLogSession::answerPlain(net::ServerResponse response) {
  response.version(11);
  response.keep_alive(false);
  response.prepare_payload();
  // Kept in a member because the write refers to the response until its handler runs.
  response_ = std::make_shared<net::ServerResponse>(std::move(response));
  auto self = shared_from_this();
  http::async_write(beast::get_lowest_layer(ws_), *response_, [self](const error_code&, size_t) { self->finish(); });
}

void NetworkLogSession::refuseRaw(const std::string& line) {
  raw_ = std::make_shared<std::string>(line);
  auto self = shared_from_this();
  boost::asio::async_write(beast::get_lowest_layer(ws_).socket(), boost::asio::buffer(*raw_),
                           [self](const error_code&, size_t) { self->finish(); });
}

void NetworkLogSession::upgrade() {
  state_ = State::Upgrading;
  // Set before any frame arrives, so a newcomer does not look like the connection heard from
  // longest ago.
  lastHeard_ = std::chrono::steady_clock::now();
  // The request deadline must go before the WebSocket's own timeouts take over; left in place, it
  // would cut an open connection.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(options_.messageLimit);
  // The stream itself owns this callback, so it never outlives the session.
  ws_.control_callback(
      [this](websocket::frame_type, beast::string_view) { lastHeard_ = std::chrono::steady_clock::now(); });
  auto self = shared_from_this();
  ws_.async_accept(parser_->release(), [self](const error_code& ec) {
    if (self->state_ != State::Upgrading) return;
    if (ec) return self->finish();
    self->state_ = State::Open;
    self->readFrames();
    self->writeNext();
  });
}

// Browsers send nothing the dashboard reads; reading keeps the control
// frames (ping, close) flowing. A message longer than the limit fails the
// read, and the WebSocket closes with 1009 instead of buffering it.
void NetworkLogSession::readFrames() {
  auto self = shared_from_this();
  // Control frames are handled inside this read and refresh lastHeard_ through the callback, so a
  // browser that only answers pings still counts as heard from.
  ws_.async_read(buffer_, [self](const error_code& ec, size_t) {
    if (self->state_ != State::Open) return;
    if (ec) return self->finish();
    self->lastHeard_ = std::chrono::steady_clock::now();
    self->buffer_.consume(self->buffer_.size());
    self->readFrames();
  });
}

bool NetworkLogSession::send(std::shared_ptr<const std::string> message) {
  if (state_ != State::Open) return false;
  queuedBytes_ += message->size();
  // The count includes the message being written, since its size is subtracted only afterwards.
  // With a limit of 1000 and 600 waiting, 400 more is accepted, but 500 more makes 1100 and closes
  // the connection, so a slow browser cannot grow the queue without end.
  if (queuedBytes_ > options_.queueLimit) {
    finish();
    return false;
  }
  queue_.push_back(std::move(message));
  writeNext();
  return true;
}

void NetworkLogSession::writeNext() {
  // A WebSocket stream allows one write at a time; later messages wait in the queue and the
  // handler starts the next.
  if (writing_ || queue_.empty() || state_ != State::Open) return;
  writing_ = true;
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(boost::asio::buffer(*queue_.front()), [self](const error_code& ec, size_t) {
    self->writing_ = false;
    // Checked before the queue is touched: finish empties it, and front() on an empty queue would
    // be invalid.
    if (self->state_ != State::Open) return;
    if (ec) return self->finish();
    self->queuedBytes_ -= self->queue_.front()->size();
    self->queue_.pop_front();
    self->writeNext();
  });
}

void NetworkLogSession::stop() { finish(); }

void NetworkLogSession::finish() {
  if (state_ == State::Closed) return;
  // Keeps the session alive to the end of this function, since ended drops the gate's reference.
  auto self = shared_from_this();
  // Set before anything is closed, so a repeated finish returns at once and the gate hears of the
  // end only once.
  state_ = State::Closed;
  queue_.clear();
  queuedBytes_ = 0;
  error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  gate_.ended(self);
}

}  // namespace qv::dashboard
