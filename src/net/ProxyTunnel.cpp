/*
 * Opens a connection to a proxy and, where the route needs one, negotiates a tunnel before the
 * socket goes to the caller. startAttempt checks the target and makes a shared ProxyAttempt; its
 * connect reaches the proxy, then a CONNECT, SOCKS5 or SOCKS4 coroutine runs over its socket, and
 * runHandshake turns the result into fail or succeed. The forward-proxy route has no handshake and
 * succeeds right after connecting. Both endings meet in finish, which posts the handler once. The
 * attempt's state has no lock, so cancellation and completions must not run at the same time.
 */
#include "net/ProxyTunnel.hpp"

#include "net/ProxyTunnelHandshake.hpp"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <functional>
#include <memory>
#include <vector>

namespace qv::net {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Texts for the ProxyErrc values; a number outside the enumeration gets the general text after the
// switch.
class ProxyCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  std::string message(int value) const override {
    switch (static_cast<ProxyErrc>(value)) {
      case ProxyErrc::tunnelRefused:
        return "The proxy refused the tunnel";
      case ProxyErrc::badAnswer:
        return "The proxy's answer could not be read";
      case ProxyErrc::answerTooLarge:
        return "The proxy's answer is too large";
      case ProxyErrc::closedBeforeAnswer:
        return "The proxy closed the connection without answering";
      case ProxyErrc::invalidTarget:
        return "Invalid host or port for a proxy request";
      case ProxyErrc::unsupportedProxy:
        return "Unsupported kind of proxy";
      case ProxyErrc::noProxyConnected:
        return "No proxy could be connected";
      case ProxyErrc::pacFailed:
        return "The PAC file could not be evaluated";
    }
    return "Proxy error";
  }
};

// Text from the network as it may appear in a message: printable ASCII only.
std::string printable(std::string_view text, size_t max = 200) {
  std::string out;
  for (char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string hostPort(const std::string& host, const std::string& port) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" and "443" give "[::1]:443".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string invalidTargetText(const std::string& host, const std::string& port) {
  return "Refusing to open a connection to the invalid address \"" + printable(host) + "\" port \"" + printable(port) +
         "\"";
}

// One attempt to reach a target through a proxy: the connection to the
// proxy, the caller's cancellation, and the single call of its handler.
struct ProxyAttempt : std::enable_shared_from_this<ProxyAttempt> {
  ProxyAttempt(asio::any_io_executor executor, std::string name, OpenHandler handler)
      : ex(executor), socket(executor), proxyName(std::move(name)), done(std::move(handler)) {}

  asio::any_io_executor ex;
  // Not open until connect stores the proxy connection here; succeed moves it out to the handler.
  tcp::socket socket;
  std::string proxyName;  // host:port, for messages
  OpenHandler done;
  // Stops a connect under way, whose socket is not yet in `socket`.
  asio::cancellation_signal connectCancel;
  bool cancelled = false;
  // Set once by finish; from then on cancel and a second ending do nothing.
  bool finished = false;

  void watch(asio::cancellation_slot slot) {
    // A default-made slot has no signal behind it and must not be given a handler.
    if (!slot.is_connected()) return;
    // The caller's signal may outlive the attempt. A weak pointer lets the attempt and its socket
    // go when the work is over, and a late signal then finds nothing to cancel. It also means that
    // the attempt must already be owned by a shared_ptr when watch is called.
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }

  void cancel() {
    if (finished) return;
    // The flag comes first so that whatever completes from here on sees it. The signal then stops
    // a connect under way, while closing the socket ends a handshake read or write. The handler is
    // not called here: the interrupted operation completes and ends the attempt through fail.
    cancelled = true;
    connectCancel.emit(asio::cancellation_type::all);
    error_code ignored;
    socket.close(ignored);
  }

  // Connects to the proxy, then runs `next`; failures end the attempt.
  void connect(const std::string& host, const std::string& port, std::function<void()> next) {
    StreamTarget proxyTarget{host, port, Scheme::Http, ""};
    directStreamOpener()(ex, proxyTarget, connectCancel.slot(),
                         [self = shared_from_this(), next = std::move(next)](error_code ec, OpenedStream s) {
                           // The connect may have succeeded just before the cancellation, with its
                           // completion already waiting to run; the flag turns that late success
                           // into an abort.
                           if (!ec && self->cancelled) ec = asio::error::operation_aborted;
                           if (ec) {
                             return self->fail(
                                 ec, "Could not connect to the proxy " + self->proxyName + ": " + ec.message());
                           }
                           // Must come before `next`, which starts the handshake on this socket or
                           // hands it to the caller.
                           self->socket = std::move(s.socket);
                           next();
                         });
  }

  void fail(error_code ec, std::string text, unsigned proxyStatus = 0) {
    error_code ignored;
    socket.close(ignored);
    // The handler takes a stream in every case, so a failure carries a fresh, unopened socket
    // along with the text.
    OpenedStream stream(tcp::socket(ex), false, {}, std::move(text));
    stream.proxyStatus = proxyStatus;
    finish(ec, std::move(stream));
  }

  void succeed(bool absoluteForm = false, HeaderList headers = {}) {
    // cancel has closed the socket by now, so a handshake that finished at the same moment must
    // not be reported as a usable stream.
    if (cancelled) return fail(asio::error::operation_aborted, {});
    finish({}, OpenedStream(std::move(socket), absoluteForm, std::move(headers)));
  }

  void finish(error_code ec, OpenedStream stream) {
    if (finished) return;
    finished = true;
    // Posting keeps the handler from running inside the function that started the attempt, even
    // when the target is rejected at once. The handler and the stream move into the posted call,
    // so the attempt itself need not live until it runs.
    asio::post(ex, [done = std::move(done), ec, stream = std::move(stream)]() mutable { done(ec, std::move(stream)); });
  }
};

// The outcome of one handshake. An empty `ec` means the tunnel stands; otherwise `text` becomes
// the failure text of the stream.
struct HandshakeResult {
  error_code ec;
  std::string text;
  // The status of an HTTP proxy's refusal.
  unsigned status = 0;
};

// Reads the head of the proxy's answer into the handshake. The head is taken
// from the socket only as far as it goes: each read first looks at what has
// arrived without taking it, then takes the part the handshake took, so
// bytes the target sent right behind the proxy's answer stay in the socket.
asio::awaitable<HandshakeResult> readAnswerHead(std::shared_ptr<ProxyAttempt> a, ProxyTunnelHandshake& handshake) {
  error_code ec;
  std::array<uint8_t, 4096> peek{};
  for (;;) {
    // Peeked bytes stay in the socket, so the same ones would come back on the next round if the
    // read below did not remove them.
    size_t n = co_await a->socket.async_receive(asio::buffer(peek), tcp::socket::message_peek,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_return HandshakeResult{ProxyErrc::closedBeforeAnswer,
                                "The proxy " + a->proxyName + " closed the connection without answering"};
    }
    if (!ec) {
      // With "HTTP/1.1 200 OK", its blank line and 5 bytes of the target in one peek, n is 24, the
      // handshake takes 19 and the other 5 remain for the caller. The blocking read does not wait,
      // because the bytes it asks for have already arrived.
      const size_t take = handshake.feed(std::span<const uint8_t>(peek.data(), n));
      asio::read(a->socket, asio::buffer(peek.data(), take), ec);
      // A head that has not ended yet leaves the verdict pending, and the loop peeks for more.
      if (!ec && handshake.verdict() != ConnectVerdict::Pending) co_return HandshakeResult{};
    }
    if (ec) co_return HandshakeResult{ec, "The proxy " + a->proxyName + " failed while answering: " + ec.message()};
  }
}

// The verdict on the proxy's answer to CONNECT, as a text for users.
HandshakeResult judgeConnectAnswer(const ProxyTunnelHandshake& handshake, const std::string& proxyName,
                                   const std::string& target) {
  if (handshake.verdict() == ConnectVerdict::Tunnel) return HandshakeResult{};
  const error_code ec = handshake.error();
  if (ec == ProxyErrc::answerTooLarge) return HandshakeResult{ec, "The proxy " + proxyName + " sent an endless answer"};
  if (ec == ProxyErrc::badAnswer) {
    return HandshakeResult{ec, "The proxy " + proxyName + " gave no HTTP answer to the CONNECT request"};
  }
  // "HTTP/1.x NNN reason"
  const std::string& head = handshake.head();
  std::string_view line(head.data(), head.find("\r\n"));
  // This point is reached only with a status that was read, so the line has at least 12
  // characters. In "HTTP/1.1 407 Proxy Authentication Required" the status is at 9 to 11 and the
  // reason starts at 13; a line without a reason ends earlier and leaves it empty.
  std::string_view status = line.substr(9, 3);
  std::string reason = line.size() > 13 ? printable(line.substr(13)) : std::string();
  return HandshakeResult{ec,
                         "The proxy " + proxyName + " refused the tunnel to " + target + ": " + std::string(status) +
                             (reason.empty() ? "" : " " + reason),
                         static_cast<unsigned>(handshake.status())};
}

// The handshake and the target are taken by value so that they live in the coroutine's frame
// across its waits; readAnswerHead can then refer to this handshake while it is awaited.
asio::awaitable<HandshakeResult> connectHandshake(std::shared_ptr<ProxyAttempt> a, ProxyTunnelHandshake handshake,
                                                  std::string target) {
  error_code ec;
  co_await asio::async_write(a->socket, asio::buffer(handshake.request()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HandshakeResult{ec, "Could not send the CONNECT request to the proxy " + a->proxyName};
  HandshakeResult read = co_await readAnswerHead(a, handshake);
  // A broken connection is reported as such; only a complete exchange is judged by its status.
  if (read.ec) co_return read;
  co_return judgeConnectAnswer(handshake, a->proxyName, target);
}

const char* socks5ReplyText(unsigned char code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

// A SOCKS5 CONNECT without authentication. Every read takes exactly the
// bytes of the reply, nothing of the tunnelled stream.
asio::awaitable<HandshakeResult> socks5Handshake(std::shared_ptr<ProxyAttempt> a, std::string host, uint16_t port,
                                                 std::string target) {
  error_code ec;
  // Shares `ec` with the whole coroutine. A successful operation clears it, so each step must look
  // at it before the next one starts.
  auto exactly = [&](void* data, size_t size) {
    return asio::async_read(a->socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  };
  const std::string broken = "The SOCKS proxy " + a->proxyName + " broke off the handshake";
  // Version 5, one method offered, and that method is 0, no authentication.
  std::array<unsigned char, 3> greeting{5, 1, 0};
  co_await asio::async_write(a->socket, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
  std::array<unsigned char, 2> choice{};
  if (!ec) co_await exactly(choice.data(), choice.size());
  if (ec) co_return HandshakeResult{ec, broken + ": " + ec.message()};
  // The proxy must repeat version 5 and choose method 0; both other cases end with the same text.
  if (choice[0] != 5 || choice[1] != 0) {
    co_return HandshakeResult{ProxyErrc::badAnswer,
                              "The SOCKS proxy " + a->proxyName + " asks for an authentication this client lacks"};
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, the address and the port
  // follow.
  std::vector<unsigned char> request{5, 1, 0};
  error_code notAddress;
  auto address = asio::ip::make_address(host, notAddress);
  if (!notAddress && address.is_v4()) {
    request.push_back(1);
    auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!notAddress) {
    request.push_back(4);
    auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    // A name goes to the proxy unresolved, after its length in one byte. The length fits because
    // startAttempt has let through no host longer than 253 characters.
    request.push_back(3);
    request.push_back(static_cast<unsigned char>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 443 becomes 1 and 187.
  request.push_back(static_cast<unsigned char>(port >> 8));
  request.push_back(static_cast<unsigned char>(port & 0xff));
  co_await asio::async_write(a->socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // Version, reply code, a reserved byte and the type of the address that follows.
  std::array<unsigned char, 4> reply{};
  if (!ec) co_await exactly(reply.data(), reply.size());
  if (ec) co_return HandshakeResult{ec, broken + ": " + ec.message()};
  if (reply[0] != 5) co_return HandshakeResult{ProxyErrc::badAnswer, broken + ": no SOCKS5 reply"};
  if (reply[1] != 0) {
    co_return HandshakeResult{
        ProxyErrc::tunnelRefused,
        "The SOCKS proxy " + a->proxyName + " refused the connection to " + target + ": " + socks5ReplyText(reply[1])};
  }
  // The proxy ends its reply with an address and a two-byte port. Nobody uses them, but they must
  // be read, or they would appear as the first bytes of the tunnelled stream. The type decides the
  // size: 6 bytes for IPv4, 18 for IPv6.
  size_t rest = 0;
  if (reply[3] == 1) {
    rest = 4 + 2;
  } else if (reply[3] == 4) {
    rest = 16 + 2;
  } else if (reply[3] == 3) {
    // A name brings its own length byte, so a length of 11 leaves 13 bytes to read. If this read
    // fails, `ec` stays set, the next read is skipped and the check after it reports the error.
    unsigned char length = 0;
    co_await exactly(&length, 1);
    rest = length + 2u;
  } else {
    co_return HandshakeResult{ProxyErrc::badAnswer, broken + ": unknown address type"};
  }
  std::vector<unsigned char> bound(rest);
  if (!ec) co_await exactly(bound.data(), bound.size());
  if (ec) co_return HandshakeResult{ec, broken + ": " + ec.message()};
  co_return HandshakeResult{};
}

// SOCKS4 knows IPv4 addresses only, so the target is resolved here.
asio::awaitable<HandshakeResult> socks4Handshake(std::shared_ptr<ProxyAttempt> a, std::string host, uint16_t port,
                                                 std::string target) {
  error_code ec;
  tcp::resolver resolver(a->ex);
  // Asking for IPv4 alone is what allows to_v4 below; a host without such an address fails here. A
  // cancellation does not stop this lookup, but the write that follows then fails on the closed
  // socket.
  auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) {
    co_return HandshakeResult{ec ? ec : asio::error::host_not_found,
                              "Could not resolve " + target + " for the SOCKS4 proxy " + a->proxyName};
  }
  // Only the first address found is tried.
  auto bytes = results.begin()->endpoint().address().to_v4().to_bytes();
  std::vector<unsigned char> request{4, 1, static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xff)};
  request.insert(request.end(), bytes.begin(), bytes.end());
  request.push_back(0);  // no user id
  co_await asio::async_write(a->socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // The reply has a fixed length of eight bytes; the last six carry no verdict but are read to
  // leave the stream at its start.
  std::array<unsigned char, 8> reply{};
  if (!ec) co_await asio::async_read(a->socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return HandshakeResult{ec, "The SOCKS proxy " + a->proxyName + " broke off the handshake: " + ec.message()};
  // A SOCKS4 reply starts with 0, not with the version number of the request.
  if (reply[0] != 0)
    co_return HandshakeResult{ProxyErrc::badAnswer, "The SOCKS proxy " + a->proxyName + " sent no SOCKS4 reply"};
  // 0x5a is the one code that grants the connection.
  if (reply[1] != 0x5a) {
    co_return HandshakeResult{ProxyErrc::tunnelRefused,
                              "The SOCKS proxy " + a->proxyName + " refused the connection to " + target};
  }
  co_return HandshakeResult{};
}

// Runs a handshake on the connected attempt and ends the attempt with it.
void runHandshake(const std::shared_ptr<ProxyAttempt>& a, asio::awaitable<HandshakeResult> handshake) {
  // The completion handler holds the attempt, so its socket outlives the coroutine that uses it.
  asio::co_spawn(a->ex, std::move(handshake), [a](std::exception_ptr e, HandshakeResult r) {
    // Network errors arrive in the result; an exception is something else, such as failed memory
    // allocation, and still has to end the attempt.
    if (e) return a->fail(asio::error::fault, "The proxy handshake failed");
    // Closing the socket can surface as various errors, depending on the step it interrupts. The
    // caller sees one abort code for all of them, and no proxy status.
    if (r.ec && a->cancelled) r.ec = asio::error::operation_aborted;
    if (r.ec) return a->fail(r.ec, std::move(r.text), a->cancelled ? 0 : r.status);
    a->succeed();
  });
}

// Starts an attempt; nothing is sent anywhere when the target is invalid.
std::shared_ptr<ProxyAttempt> startAttempt(asio::any_io_executor ex, const std::string& proxyHost,
                                           const std::string& proxyPort, const std::string& host,
                                           const std::string& port, asio::cancellation_slot slot, OpenHandler done) {
  auto a = std::make_shared<ProxyAttempt>(ex, hostPort(proxyHost, proxyPort), std::move(done));
  // The check comes before any connect because the host and port are later written into the
  // request as they are. The handler still gets its error, through fail; the null result tells the
  // caller that the attempt is over.
  if (!isValidTargetHost(host) || !isValidTargetPort(port)) {
    a->fail(ProxyErrc::invalidTarget, invalidTargetText(host, port));
    return nullptr;
  }
  a->watch(slot);
  return a;
}

}  // namespace

const boost::system::error_category& proxyCategory() {
  // Error categories are compared by address, so there must be one instance for the whole program.
  static const ProxyCategory category;
  return category;
}

error_code make_error_code(ProxyErrc e) { return {static_cast<int>(e), proxyCategory()}; }

bool isValidTargetHost(std::string_view host) {
  // 253 is the longest a DNS name can be, and it also keeps the length within the single byte of a
  // SOCKS5 request.
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 literal, without a zone (whose text the address parser would
    // take almost as it comes).
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  // A host of digits and dots alone must be a complete IPv4 address. "127.1" is rejected here
  // instead of passing as a name that a resolver could read as an address.
  bool numeric = true;
  for (char c : host) numeric = numeric && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
  if (numeric) {
    error_code ec;
    asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
  }
  // One closing dot, as in "example.com.", is allowed and left out of the label check.
  std::string_view name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  // Counts the characters since the last dot. A dot at zero means an empty label, as in "a..b",
  // and the 64th character of a label is one too many. The final check catches what ends in a dot
  // even now, such as "a..".
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

bool isValidTargetPort(std::string_view port) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
  // pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string basicAuthorization(std::string_view credentials) {
  // Base64 turns each started group of three bytes into four characters: 9 bytes give 12, 10 give
  // 16. The encoder also writes a closing zero, which falls on the string's own terminator.
  std::string encoded(4 * ((credentials.size() + 2) / 3), '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

std::optional<std::string> basicAuthorizationOf(const std::optional<std::string>& credentials) {
  if (!credentials) return std::nullopt;
  return basicAuthorization(*credentials);
}

std::string connectRequestText(const std::string& host, const std::string& port,
                               const std::optional<std::string>& credentials) {
  // Builds the request through the same constructor as openProxyTunnel, so the text is what that
  // function sends.
  return ProxyTunnelHandshake(host, port, basicAuthorizationOf(credentials)).request();
}

void openProxyTunnel(asio::any_io_executor ex, const ProxyServer& proxy, const std::string& host,
                     const std::string& port, asio::cancellation_slot slot, OpenHandler done) {
  auto a = startAttempt(ex, proxy.host, proxy.port, host, port, slot, std::move(done));
  if (!a) return;
  // The lambda owns the handshake and the target text, since the reference parameters may be gone
  // once the connect completes. It moves them out when it runs, so it can run only once.
  a->connect(proxy.host, proxy.port,
             [a, handshake = ProxyTunnelHandshake(host, port, basicAuthorizationOf(proxy.credentials)),
              target = hostPort(host, port)]() mutable {
               runHandshake(a, connectHandshake(a, std::move(handshake), std::move(target)));
             });
}

void openForwardProxy(asio::any_io_executor ex, const ProxyServer& proxy, const StreamTarget& target,
                      asio::cancellation_slot slot, OpenHandler done) {
  auto a = startAttempt(ex, proxy.host, proxy.port, target.host, target.port, slot, std::move(done));
  if (!a) return;
  HeaderList headers;
  // The credentials travel back with the stream as a header for the caller's own request; nothing
  // is sent to the proxy here.
  if (proxy.credentials) headers.emplace_back("Proxy-Authorization", basicAuthorization(*proxy.credentials));
  a->connect(proxy.host, proxy.port,
             [a, headers = std::move(headers)]() mutable { a->succeed(true, std::move(headers)); });
}

void openSocksTunnel(asio::any_io_executor ex, const SocksServer& proxy, const std::string& host,
                     const std::string& port, asio::cancellation_slot slot, OpenHandler done) {
  auto a = startAttempt(ex, proxy.host, proxy.port, host, port, slot, std::move(done));
  if (!a) return;
  // Checked after startAttempt so that this failure, too, reaches the handler through a posted
  // call.
  if (proxy.version != 4 && proxy.version != 5) {
    return a->fail(ProxyErrc::unsupportedProxy, "SOCKS version " + std::to_string(proxy.version) + " is not supported");
  }
  // The port has passed isValidTargetPort, so the conversion cannot throw and the value fits into
  // 16 bits.
  auto number = static_cast<uint16_t>(std::stoul(port));
  a->connect(proxy.host, proxy.port, [a, version = proxy.version, host, number, target = hostPort(host, port)] {
    runHandshake(a, version == 5 ? socks5Handshake(a, host, number, target) : socks4Handshake(a, host, number, target));
  });
}

StreamOpener proxyStreamOpener(ProxyServer proxy) {
  // The opener keeps its own copy of the proxy and can be called for any number of targets.
  return [proxy = std::move(proxy)](asio::any_io_executor ex, const StreamTarget& target, asio::cancellation_slot slot,
                                    OpenHandler done) {
    if (target.scheme == Scheme::Https)
      return openProxyTunnel(ex, proxy, target.host, target.port, slot, std::move(done));
    openForwardProxy(ex, proxy, target, slot, std::move(done));
  };
}

StreamOpener proxyTunnelOpener(ProxyServer proxy) {
  return [proxy = std::move(proxy)](asio::any_io_executor ex, const StreamTarget& target, asio::cancellation_slot slot,
                                    OpenHandler done) {
    openProxyTunnel(ex, proxy, target.host, target.port, slot, std::move(done));
  };
}

}  // namespace qv::net
