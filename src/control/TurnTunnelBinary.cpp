/*
 * Carries local TCP ports over WebSockets. A start request is checked and turned into WebSocket
 * options, the port's earlier link is stopped, and a new RelayLink is started and handed to the
 * port's RelayListener, which gives it the sockets it accepts. Links call back through
 * RelayLinkHooks to be started again, to be stopped as idle, and to share one activity time across
 * all ports. A table_ entry outlives its link, so a later start on that port finds the listener
 * already there.
 */
#include "control/TurnTunnelBinary.hpp"

#include <boost/url/parse.hpp>
#include <cmath>

#include "config/AppCompatibility.hpp"
#include "net/ConnectErrors.hpp"

namespace qv {

namespace {

// A port as a number or its decimal text; 1 to 65535.
std::optional<uint16_t> relayPort(const nlohmann::json& v) {
  long long n = 0;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 8080.0 passes as 8080, while 8080.5 is refused rather than cut.
    if (d != std::floor(d)) return std::nullopt;
    n = static_cast<long long>(d);
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    // Five digits are enough for 65535 and keep stoll from overflowing. Signs and blanks are
    // refused, and "99999" gets past here but fails the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    n = std::stoll(text);
  } else {
    return std::nullopt;
  }
  // Checked before the cast, which would wrap 65536 to 0.
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Milliseconds as a number or numeric text, whole ones; nothing for 0, empty or unreadable.
std::optional<long long> relayTimeout(const nlohmann::json& v) {
  double ms = 0;
  if (v.is_number()) {
    ms = v.get<double>();
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    char* end = nullptr;
    ms = std::strtod(text.c_str(), &end);
    // The whole text must be read: "30s" stops at the "s" and is refused, and so is a text with no
    // number in it.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Written as !(ms > 0) so that a NaN, which strtod reads from "nan", is refused too. The upper
  // bound keeps infinity and values too large for the cast out.
  if (!(ms > 0) || ms > 1e12) return std::nullopt;
  // Rounded up: a fraction of a millisecond cut to 0 would end the relay as
  // idle at its first check.
  return static_cast<long long>(std::ceil(ms));
}

}  // namespace

std::optional<RelayStart> parseRelayStart(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto ws = body.find("wsPath");
  auto port = body.find("port");
  if (ws == body.end() || !ws->is_string() || ws->get_ref<const std::string&>().empty()) return std::nullopt;
  if (port == body.end()) return std::nullopt;
  RelayStart start;
  start.wsPath = ws->get<std::string>();
  auto p = relayPort(*port);
  if (!p) return std::nullopt;
  start.port = *p;
  // A time-out that cannot be used, such as "abc" or -5, does not refuse the body; the default
  // stays.
  if (auto t = body.find("timeout"); t != body.end()) {
    if (auto ms = relayTimeout(*t)) start.timeout = std::chrono::milliseconds(*ms);
  }
  return start;
}

std::optional<net::WebSocketClientOptions> relayWebSocketOptions(const std::string& wsPath) {
  auto url = boost::urls::parse_uri(wsPath);
  if (!url) return std::nullopt;
  net::WebSocketClientOptions o;
  const std::string scheme(url->scheme());
  if (scheme == "wss") {
    o.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  o.host = url->host_address();
  if (o.host.empty()) return std::nullopt;
  if (url->has_port()) {
    // The parser gives 0 for a port that is empty after its colon or too large, so those are
    // refused here along with a plain 0.
    if (url->port_number() == 0) return std::nullopt;
    o.port = url->port_number();
  } else {
    o.port = o.tls ? 443 : 80;
  }
  // Path and query stay percent-encoded, as a request line needs them: path /a with query x=1
  // gives "/a?x=1". A fragment is not carried over.
  o.target = std::string(url->encoded_path());
  if (o.target.empty()) o.target = "/";
  if (url->has_query()) o.target += "?" + std::string(url->encoded_query());
  return o;
}

RelayListener::RelayListener(boost::asio::io_context& io, uint16_t port) : acceptor_(io), port_(port) {}

boost::system::error_code RelayListener::listen(const std::string& host) {
  if (auto ec = acceptor_.listen(host, port_)) return ec;
  // The callback is stored inside acceptor_, a member of this object, so a shared pointer in it
  // would keep the listener alive for good. The listener must itself be owned by a shared_ptr, or
  // the lock below fails for each connection.
  std::weak_ptr<RelayListener> weak = weak_from_this();
  acceptor_.start([weak](boost::asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (self && self->current_) {
      self->current_->adopt(std::move(socket));
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  return {};
}

void RelayListener::close() { acceptor_.close(); }

TurnTunnelBinary::TurnTunnelBinary(boost::asio::io_context& io, TurnTunnelOptions options,
                                   const CommandConfigs& configs, net::TlsClientSettings& tls, QvLogger& log)
    : io_(io), options_(std::move(options)), configs_(configs), tls_(tls), log_(log) {}

TurnTunnelBinary::~TurnTunnelBinary() { stop(true); }

// The pointer belongs to table_ and is valid until stop(true) clears it.
const RelayListener* TurnTunnelBinary::listenerOf(uint16_t port) const {
  auto it = table_.find(port);
  return it == table_.end() ? nullptr : it->second.get();
}

// Also the path of a link's restart hook. Both checks come before stopByPort, so an unusable body
// leaves a running relay alone.
void TurnTunnelBinary::start(const nlohmann::json& options) {
  const auto parsed = parseRelayStart(options);
  if (!parsed) return;
  auto wsOptions = relayWebSocketOptions(parsed->wsPath);
  if (!wsOptions) return;
  if (wsOptions->tls) wsOptions->tlsContext = tls_.sharedTlsContext();

  const uint16_t port = parsed->port;
  stopByPort(port);
  // A relay started long after the last chunk is not stopped at its first check.
  lastActivity_ = std::chrono::steady_clock::now();

  RelayLinkOptions linkOptions;
  linkOptions.port = port;
  linkOptions.request = options;
  linkOptions.webSocket = std::move(*wsOptions);
  linkOptions.timeout = parsed->timeout;
  linkOptions.idleCheckInterval = options_.idleCheckInterval;
  linkOptions.restartDelay = options_.restartDelay;
  linkOptions.queueLimit = options_.queueLimit;
  auto link = std::make_shared<RelayLink>(io_, std::move(linkOptions), log_, static_cast<RelayLinkHooks&>(*this));
  link->start();

  // A new port gets a null entry here, filled on the next line.
  auto& listener = table_[port];
  if (!listener) listener = std::make_shared<RelayListener>(io_, port);
  if (!listener->listening()) {
    const std::string host = serverHostFor(configs_);
    if (auto ec = listener->listen(host)) {
      const std::string name = net::errorCodeName(ec);
      log_.error("Unable to listen on port", static_cast<int>(port),
                 "Error: listen " + (name.empty() ? std::string() : name + ": ") + ec.message() + " " + host + ":" +
                     std::to_string(port));
    }
  }
  // The link is installed even when listening failed, so stopByPort can still reach it and the
  // next start can try the port again.
  listener->setCurrent(std::move(link));
}

// The local copy keeps the link alive once the listener lets go of it. The listener is cleared
// before link->stop(), so a second call for the port returns early and new connections no longer
// reach the old link.
void TurnTunnelBinary::stopByPort(uint16_t port) {
  auto it = table_.find(port);
  if (it == table_.end() || !it->second->current()) return;
  auto link = it->second->current();
  it->second->setCurrent(nullptr);
  link->stop();
}

void TurnTunnelBinary::stop(bool force) {
  // Ports are copied first, so no iterator into table_ is held while links are being stopped.
  std::vector<uint16_t> ports;
  for (const auto& [port, listener] : table_) ports.push_back(port);
  for (auto port : ports) stopByPort(port);
  if (!force) return;
  for (const auto& [port, listener] : table_) listener->close();
  table_.clear();
}

}  // namespace qv
