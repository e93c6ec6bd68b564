/*
 * Runs a probe's socket work as coroutines that report failures as values, with one timer guarding
 * them. Each operation awaits Asio, looks first whether the connection was closed meanwhile, and
 * only then reads the operation's own error. The timer, the owner and the operations meet in
 * close(), which cancels what is pending and so wakes the waiting coroutine. The object must be
 * owned by a shared_ptr, since the operations and the timer call shared_from_this and
 * weak_from_this. connect() comes first, then secure() where TLS is wanted, then writes and reads,
 * then end().
 */
#include "debugutil/ProbeConnection.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>

#include "net/TlsClient.hpp"

namespace qv {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as part of the result instead of being thrown, so the code after each co_await
// runs on failure too.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// A name too long for the buffer is cut short; OpenSSL still ends the text with a zero byte.
std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  char buf[512];
  ::X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// The certificate in one line: its subject, issuer and alternative names
// (the whole chain of issuers is not written out).
std::string describeCertificate(X509* cert) {
  std::string text = "subject " + nameText(::X509_get_subject_name(cert)) + ", issuer " +
                     nameText(::X509_get_issuer_name(cert)) + ", altnames ";
  // A decoded copy that belongs to this function, hence the GENERAL_NAMES_free below. It is null
  // when the certificate has no such extension, and the text then says "none".
  auto* names = static_cast<GENERAL_NAMES*>(::X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string list;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (!list.empty()) list += ", ";
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      list += "DNS:" + std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(s)),
                                   static_cast<size_t>(::ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* s = name->d.iPAddress;
      const unsigned char* bytes = ::ASN1_STRING_get0_data(s);
      if (::ASN1_STRING_length(s) == 4) {
        list += "IP Address:" + asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
      } else if (::ASN1_STRING_length(s) == 16) {
        asio::ip::address_v6::bytes_type v6{};
        std::copy(bytes, bytes + 16, v6.begin());
        list += "IP Address:" + asio::ip::address_v6(v6).to_string();
      }
    } else {
      list += "other";
    }
  }
  if (names != nullptr) ::GENERAL_NAMES_free(names);
  return text + (list.empty() ? "none" : list);
}

}  // namespace

// Named, not anonymous: the coroutine frame of connect() holds it.
namespace probeconn {
// Keeps the address a connect is trying, for the failure's record.
struct RememberTried {
  // Points at the connection's tried_, which outlives the connect because the coroutine holds the
  // connection.
  tcp::endpoint* into;
  bool operator()(const error_code&, const tcp::endpoint& next) const {
    *into = next;
    // True lets async_connect try this address; false would skip it.
    return true;
  }
};
}  // namespace probeconn

ProbeConnection::ProbeConnection(asio::any_io_executor ex, std::chrono::milliseconds idleLimit, ProbeDeadline deadline)
    : resolver_(ex), socket_(ex), timer_(ex), idleLimit_(idleLimit), deadline_(deadline) {}

// The earlier of the two limits: with the idle limit due in 5 s and the deadline in 3 s, the
// result is 3 s from now. Nothing when neither is set.
std::optional<std::chrono::steady_clock::time_point> ProbeConnection::due() const {
  if (idleDue_ && deadline_) return std::min(*idleDue_, *deadline_);
  return idleDue_ ? idleDue_ : deadline_;
}

void ProbeConnection::armTimer() {
  auto when = due();
  if (!when || state_ == State::Closed) return;
  // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
  // nothing, so only one wait counts.
  timer_.expires_at(*when);
  // A weak reference, so that a pending timer does not keep a finished connection alive.
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (self && !ec) self->onTimer();
  });
}

void ProbeConnection::onTimer() {
  if (state_ == State::Closed) return;
  auto when = due();
  if (!when) return;
  // Progress moved the idle limit on since the timer was set.
  if (std::chrono::steady_clock::now() < *when) return armTimer();
  close(Closing::TimedOut);
}

// Moves the due time but not the timer, which would be costly for every chunk. With a 10 s limit
// and bytes at 4 s, the timer fires at 10 s, onTimer sees 14 s as due and arms again. Without
// startIdleLimit() there is nothing to move.
void ProbeConnection::touch() {
  if (idleDue_) idleDue_ = std::chrono::steady_clock::now() + idleLimit_;
}

void ProbeConnection::startIdleLimit() {
  idleDue_ = std::chrono::steady_clock::now() + idleLimit_;
  armTimer();
}

void ProbeConnection::close(Closing why) {
  // The first reason stays: a stop after a time-out does not change closing().
  if (state_ == State::Closed) return;
  // Set before the cancelling, so that the operations woken by it find Closed and answer with
  // closedFailure().
  state_ = State::Closed;
  closing_ = why;
  timer_.cancel();
  resolver_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

ProbeConnection::Result ProbeConnection::closedFailure() const {
  ProbeFailure f;
  f.ec = closing_ == Closing::TimedOut ? error_code(DebugErrc::timedOut) : error_code(asio::error::operation_aborted);
  return f;
}

asio::awaitable<ProbeConnection::Result> ProbeConnection::connect(std::string host, std::string port) {
  // Held in the coroutine frame, so the connection lives until the operation ends even if its
  // owner lets go.
  auto self = shared_from_this();
  state_ = State::Connecting;
  // A deadline bounds the look-up and the connect too.
  armTimer();
  auto [resolveError, results] = co_await resolver_.async_resolve(host, port, tupled);
  // Must come before the error check: close() makes the look-up fail as cancelled, which would
  // hide that the time ran out.
  if (state_ == State::Closed) co_return closedFailure();
  if (resolveError) {
    ProbeFailure f{resolveError};
    f.syscall = "getaddrinfo";
    f.hostname = host;
    co_return f;
  }
  auto [connectError, endpoint] =
      co_await asio::async_connect(socket_, results, probeconn::RememberTried{&tried_}, tupled);
  if (state_ == State::Closed) co_return closedFailure();
  if (connectError) {
    ProbeFailure f{connectError};
    f.syscall = "connect";
    // The last address tried; with several addresses, the earlier failures are not reported.
    f.address = tried_.address().to_string();
    f.port = tried_.port();
    co_return f;
  }
  state_ = State::Open;
  touch();
  co_return std::nullopt;
}

asio::awaitable<ProbeConnection::Result> ProbeConnection::secure(ssl::context& tls, TlsChecks checks,
                                                                 std::string host) {
  auto self = shared_from_this();
  state_ = State::Securing;
  // The stream only refers to socket_, so closing the socket also ends a handshake, read or write
  // under TLS.
  tls_.emplace(socket_, tls);
  SSL* handle = tls_->native_handle();
  // ChainOnly matches neither branch: the verify mode set in the context stays in force, and
  // checkPeerName() does the name check afterwards.
  if (checks == TlsChecks::Full) {
    if (error_code prep = net::prepareTlsClient(handle, host)) {
      close(Closing::Done);
      co_return ProbeFailure{prep};
    }
  } else if (checks == TlsChecks::None) {
    tls_->set_verify_mode(ssl::verify_none);
  }
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, tupled);
  if (state_ == State::Closed) co_return closedFailure();
  if (ec) {
    // A peer that hangs up during the handshake is a hang-up, whatever TLS
    // calls it.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return ProbeFailure{DebugErrc::hangUp};
    ProbeFailure f{ec};
    // Tells a rejected certificate from other handshake errors, for which it stays X509_V_OK.
    const long verdict = ::SSL_get_verify_result(handle);
    if (checks != TlsChecks::None && verdict != X509_V_OK) f.certificateVerdict = verdict;
    co_return f;
  }
  state_ = State::Open;
  touch();
  co_return std::nullopt;
}

ProbeConnection::Result ProbeConnection::checkPeerName(const std::string& host, const std::string& shownTarget) {
  if (!tls_) return std::nullopt;
  X509* cert = ::SSL_get1_peer_certificate(tls_->native_handle());
  if (cert == nullptr) return std::nullopt;
  std::unique_ptr<X509, decltype(&::X509_free)> owner(cert, &::X509_free);
  // Whether the host parses as an address picks the check: an address is compared with the
  // certificate's IP entries, anything else with its DNS names.
  error_code notAddress;
  (void)asio::ip::make_address(host, notAddress);
  const bool named =
      notAddress ? ::X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
                 : ::X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  if (named) return std::nullopt;
  ProbeFailure f{DebugErrc::hostMismatch};
  f.reason = "Hostname/IP doesn't match certificate's altnames\nhost: '" + shownTarget +
             "'\ncert: " + describeCertificate(cert);
  return f;
}

// The text lives in the coroutine frame, which the buffer points into until the write is complete.
asio::awaitable<ProbeConnection::Result> ProbeConnection::write(std::string bytes) {
  auto self = shared_from_this();
  std::tuple<error_code, size_t> written;
  if (tls_) {
    written = co_await asio::async_write(*tls_, asio::buffer(bytes), tupled);
  } else {
    written = co_await asio::async_write(socket_, asio::buffer(bytes), tupled);
  }
  auto& [ec, n] = written;
  (void)n;
  if (state_ == State::Closed) co_return closedFailure();
  if (ec) {
    ProbeFailure f{ec};
    f.syscall = "write";
    co_return f;
  }
  touch();
  co_return std::nullopt;
}

// Shares buffer_ with end(), so only one read may be under way at a time.
asio::awaitable<ProbeConnection::Result> ProbeConnection::readSome(std::string& chunk) {
  auto self = shared_from_this();
  chunk.clear();
  std::tuple<error_code, size_t> read;
  if (tls_) {
    read = co_await tls_->async_read_some(asio::buffer(buffer_), tupled);
  } else {
    read = co_await socket_.async_read_some(asio::buffer(buffer_), tupled);
  }
  auto& [ec, n] = read;
  if (state_ == State::Closed) co_return closedFailure();
  if (n > 0) touch();
  // Filled before the error is looked at, so bytes that arrive together with an error still reach
  // the caller.
  chunk.assign(buffer_.data(), n);
  if (ec) {
    // A peer that ends TLS without its closing message has still ended.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    ProbeFailure f{ec};
    f.syscall = "read";
    co_return f;
  }
  co_return std::nullopt;
}

asio::awaitable<ProbeConnection::Result> ProbeConnection::end() {
  auto self = shared_from_this();
  if (state_ == State::Closed) co_return closedFailure();
  state_ = State::Ending;
  if (tls_) {
    // Sends our closing message and waits for the peer's.
    auto [ec] = co_await tls_->async_shutdown(tupled);
    (void)ec;
  } else {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Reads until an error, which is normally the peer's end. A silent peer is cut off by the
    // timer, if a limit is set.
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), tupled);
      if (ec) break;
      if (n > 0) touch();
    }
  }
  // Any other error counts as the peer's end and so as success; only a close() from outside during
  // the wait is a failure.
  if (state_ == State::Closed) co_return closedFailure();
  close(Closing::Done);
  co_return std::nullopt;
}

}  // namespace qv
