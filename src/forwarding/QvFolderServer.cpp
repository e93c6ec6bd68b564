/*
 * Listens on the configured addresses and turns each accepted socket into a session, held in live_
 * until it reports back through finished(). Closing lets sessions end by themselves and stopping
 * cuts them off, but both become Stopped in settleIfDone(), which also releases the waiting
 * callbacks. File reads run on a pool of one thread, and their results are posted back to the
 * loop.
 */
#include "forwarding/QvFolderServer.hpp"

#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

namespace qv {

QvFolderServer::QvFolderServer(boost::asio::io_context& io, FolderServerOptions options, QvLogger& log)
    : io_(io), options_(std::move(options)), log_(log) {}

QvFolderServer::~QvFolderServer() {
  stopAll();
  alive_.reset();
  // Reads still queued are dropped; one under way is waited for.
  files_.reset();
}

int QvFolderServer::initApp(const std::string& folder) {
  if (state_ != State::Stopped) stopAll();
  folder_ = folder;
  log_.verbose("Setting up folder testing with path : " + folder);
  bool portTaken = false;
  for (const auto& text : options_.addresses) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    const boost::asio::ip::tcp::endpoint endpoint(address, options_.port);
    boost::asio::ip::tcp::acceptor acceptor(io_);
    // Each step runs only when those before it succeeded, so ec ends up holding the first failure.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    // An address this machine lacks is left out; a port that another
    // program holds on any of them means the folder server does not run,
    // so that no request for the folder reaches that program instead.
    if (ec == boost::asio::error::address_in_use) portTaken = true;
    if (ec) continue;
    acceptors_.push_back(std::make_unique<net::AcceptLoop>(io_));
    acceptors_.back()->adopt(std::move(acceptor));
  }
  // Addresses that were bound are given up too. The configured port is returned all the same;
  // listeningPort() gives 0 in this case.
  if (portTaken || acceptors_.empty()) {
    closeAcceptors();
    return options_.port;
  }
  state_ = State::Listening;
  // The pool must exist before the first connection is accepted, since readFile() uses it
  // unchecked. It is kept when the folder changes.
  if (!files_) files_ = std::make_unique<boost::asio::thread_pool>(1);
  for (auto& acceptor : acceptors_) acceptor->start([this](boost::asio::ip::tcp::socket s) { accepted(std::move(s)); });
  return options_.port;
}

void QvFolderServer::accepted(boost::asio::ip::tcp::socket socket) {
  if (state_ != State::Listening) return;
  // The hooks base is private, so the conversion has to be made inside this class; make_shared
  // could not do it.
  FolderSessionHooks& hooks = *this;
  auto session = std::make_shared<FolderSession>(std::move(socket), options_, log_, hooks);
  // Entered before the start, so that a session ending inside start() finds its entry to remove.
  live_.emplace(session.get(), session);
  session->start();
}

uint16_t QvFolderServer::listeningPort() const {
  if (state_ != State::Listening || acceptors_.empty()) return 0;
  boost::system::error_code ec;
  const auto endpoint = acceptors_.front()->acceptor().local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void QvFolderServer::closeAcceptors() {
  for (auto& acceptor : acceptors_) acceptor->close();
  acceptors_.clear();
}

void QvFolderServer::closeApp(std::function<void()> done) {
  if (state_ == State::Stopped) {
    // Posted rather than called, so the callback runs after closeApp() has returned in this case
    // as in the others.
    if (done) boost::asio::post(io_, std::move(done));
    return;
  }
  if (done) closeWaiters_.push_back(std::move(done));
  if (state_ == State::Listening) {
    state_ = State::Closing;
    closeAcceptors();
    std::vector<std::shared_ptr<FolderSession>> sessions;
    // The sessions are copied first: one that ends inside finish() erases itself from live_, which
    // would break a loop over the map.
    for (auto& [raw, session] : live_) sessions.push_back(session);
    for (auto& session : sessions) session->finish();
  }
  // Without live sessions the close is complete already.
  settleIfDone();
}

void QvFolderServer::stopAll() {
  closeAcceptors();
  std::vector<std::shared_ptr<FolderSession>> sessions;
  for (auto& [raw, session] : live_) sessions.push_back(session);
  for (auto& session : sessions) session->stop();
  live_.clear();
  if (state_ == State::Stopped) return;
  state_ = State::Closing;
  settleIfDone();
}

void QvFolderServer::settleIfDone() {
  if (state_ != State::Closing || !live_.empty()) return;
  state_ = State::Stopped;
  auto waiters = std::move(closeWaiters_);
  closeWaiters_.clear();
  // The state is Stopped by the time a waiter runs, so it may call initApp() for another folder.
  for (auto& w : waiters) boost::asio::post(io_, std::move(w));
}

void QvFolderServer::finished(FolderSession& session) {
  live_.erase(&session);
  settleIfDone();
}

// The descriptor and the buffer belong to the caller and must stay valid until `done` runs. No
// error with 0 bytes means the end of the file. The queued work holds the loop and not the server.
void QvFolderServer::readFile(int fd, uint64_t offset, std::span<uint8_t> into,
                              std::function<void(boost::system::error_code, size_t)> done) {
  boost::asio::post(*files_, [&io = io_, fd, offset, into, done = std::move(done)]() mutable {
    ssize_t n = -1;
    do {
      n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    boost::system::error_code ec;
    if (n < 0) ec.assign(errno, boost::system::system_category());
    const size_t got = n < 0 ? 0 : static_cast<size_t>(n);
    boost::asio::post(io, [done = std::move(done), ec, got] { done(ec, got); });
  });
}

}  // namespace qv
