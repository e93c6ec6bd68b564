#include "forwarding/QvLocalServer.hpp"

#include "net/ConnectErrors.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>

#include "config/Masking.hpp"
#include "forwarding/ProxyRequests.hpp"
#include "logging/UrlObject.hpp"
#include "net/ConnectErrors.hpp"
#include "net/JsonText.hpp"
#include "net/ProxyTunnel.hpp"
#include "netenv/NtlmAuth.hpp"
#include "netenv/PacEvaluator.hpp"
#include "netenv/PacResolver.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* flagText(bool b) { return b ? "true" : "false"; }

std::string portText(const nlohmann::json& port) {
  return port.is_string() ? port.get<std::string>() : net::jsonText(port);
}

// The proxy record as a log line shows it, credentials masked.
std::string proxyJson(const std::optional<ProxyRecord>& proxy) {
  if (!proxy) return "false";
  nlohmann::ordered_json j;
  switch (proxy->type) {
    case ProxyRecord::Type::HostPort:
      j["type"] = "host-port";
      break;
    case ProxyRecord::Type::PacFile:
      // A proxy a PAC file named: its address alone.
      break;
    case ProxyRecord::Type::LocalProxy:
      j["type"] = "host-port";
      j["useRFC2616"] = true;
      break;
  }
  j["host"] = proxy->host;
  j["port"] = proxy->port;
  if (proxy->username) j["username"] = SECRET_MASK;
  if (proxy->password) j["password"] = SECRET_MASK;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The write queues of local sockets. A local socket that cannot take a
// stream at once writes what queued meanwhile, several megabytes at a time
// (up to what the tunnel queues for local sockets before it stops reading,
// 8 MiB), and queues the next bytes in a buffer from here: kept, the next
// write reuses the last one's memory instead of growing a buffer from
// nothing. Bounded: one buffer above 16 MiB (a single huge frame) goes as
// soon as it is written, and the pool keeps 32 MiB at most, until it has
// gone unused for a while (giveBackIdleWriteBuffers).
namespace {
constexpr size_t WRITE_BUFFERS_KEPT = 16;
constexpr size_t WRITE_BUFFER_KEPT_SIZE = 16u << 20;
constexpr size_t WRITE_BUFFERS_KEPT_BYTES = 32u << 20;
}  // namespace

QvLocalServer::QvLocalServer(boost::asio::io_context& io, LocalServerOptions options, QvLogger& log,
                             ForwardingHooks& hooks)
    : binaryParser([this](const std::string& line) { this->log(line, std::nullopt, false); },
                   [this] { return static_cast<size_t>(std::max(0, options_.maxParseLength())); }),
      io_(io),
      options_(std::move(options)),
      log_(log),
      hooks_(hooks),
      filterResolver_(io),
      writeBuffers_(WRITE_BUFFERS_KEPT, WRITE_BUFFER_KEPT_SIZE, WRITE_BUFFERS_KEPT_BYTES),
      keptTimer_(io) {}

QvLocalServer::~QvLocalServer() { *alive_ = false; }

bool QvLocalServer::hasTunnelledConnections(size_t repeaterId) const {
  if (connections_.countOf(repeaterId) > 0) return true;
  auto r = repeaters_.find(repeaterId);
  if (r == repeaters_.end()) return false;
  return std::any_of(r->second.refs.begin(), r->second.refs.end(),
                     [](const auto& entry) { return entry.second.phase() == Phase::Answering; });
}

void QvLocalServer::finished(QvLocalConnection& connection) {
  connections_.remove(connection);
  if (auto link = connection.repeaterLink.lock()) link->streamsEnded();
}

std::shared_ptr<RepeaterLink> QvLocalServer::linkOf(size_t repeaterId) const {
  auto it = repeaters_.find(repeaterId);
  return it == repeaters_.end() ? nullptr : it->second.link.lock();
}

// ---------------------------------------------------------------- dispatch

void QvLocalServer::gotTerminalData(size_t repeaterId, uint32_t ref, std::span<const uint8_t> frame,
                                    RepeaterLink& link) {
  const auto payload = frame.size() > HEADER_SIZE ? frame.subspan(HEADER_SIZE) : std::span<const uint8_t>{};
  socksParser.markSeen(repeaterId, ref);
  RepeaterStreams& repeater = repeaters_[repeaterId];
  TunnelledStream& stream = repeater.refs[ref];
  switch (stream.phase()) {
    case Phase::Answering:
      // The ref's CONNECT is still being answered: its data waits for the
      // connection, in order, and counts as queued for the local side (so a
      // repeater that sends a lot meanwhile is paused).
      if (payload.empty()) return;
      if (!stream.held) stream.held = std::make_unique<TunnelledStream::HeldFrames>();
      stream.held->payloads.emplace_back(payload.begin(), payload.end());
      stream.held->bytes += payload.size();
      adjustQueued(repeaterId, static_cast<std::ptrdiff_t>(payload.size()));
      return;
    case Phase::Relaying:
      writeToEntry(*stream.entry, repeaterId, ref, payload);
      return;
    case Phase::AwaitingRequest:
    case Phase::Closed:
      break;
  }
  stream.moveTo(Phase::Answering);
  // The repeater id's link for everything this request leads to: the
  // answer, the local connections' frames, pauses.
  if (repeater.link.lock().get() != &link) repeater.link = link.weakLink();
  std::weak_ptr<bool> alive = alive_;
  createSocksResponse(ref, payload, repeaterId,
                      [this, alive, repeaterId, ref](bool success, std::span<const uint8_t> reply) {
                        if (alive.expired()) return;
                        onSocksAnswer(repeaterId, ref, success, reply);
                      });
}

void QvLocalServer::writeToEntry(LocalServerEntry& entry, size_t repeaterId, uint32_t ref,
                                 std::span<const uint8_t> payload) {
  std::span<const uint8_t> bytes = payload;
  if (entry.modifyHeader && entry.rewriter) {
    rewritten_.clear();
    entry.rewriter->rewrite(payload, rewritten_);
    bytes = rewritten_;
    // A request head still incomplete waits for its next chunk.
    if (bytes.empty() && !payload.empty()) return;
  }
  if (log_.requestParsingOn()) binaryParser.parseBinaryDataRequest(bytes, repeaterId, ref);
  if (entry.proxied) entry.proxied->write(bytes);
  if (entry.notProxied) entry.notProxied->write(bytes);
}

TunnelledStream* QvLocalServer::findStream(size_t repeaterId, uint32_t ref) {
  auto r = repeaters_.find(repeaterId);
  if (r == repeaters_.end()) return nullptr;
  auto it = r->second.refs.find(ref);
  return it == r->second.refs.end() ? nullptr : &it->second;
}

const TunnelledStream* QvLocalServer::findStream(size_t repeaterId, uint32_t ref) const {
  return const_cast<QvLocalServer*>(this)->findStream(repeaterId, ref);
}

LocalServerEntry& QvLocalServer::newEntry(size_t repeaterId, uint32_t ref) {
  TunnelledStream& s = repeaters_[repeaterId].refs[ref];
  // Still answering; or the ref was closed (or its repeater id went) while
  // this attempt ran, and its entry takes the ref again.
  if (s.phase() != Phase::Answering) s.moveTo(Phase::Relaying);
  s.entry.emplace();
  return *s.entry;
}

void QvLocalServer::settleClosed(RepeaterStreams& repeater,
                                 std::unordered_map<uint32_t, TunnelledStream>::iterator it) {
  if (it->second.kept) {
    it->second.moveTo(Phase::Closed);
  } else {
    repeater.refs.erase(it);
  }
}

std::unique_ptr<TunnelledStream::HeldFrames> QvLocalServer::endAnswering(size_t repeaterId, uint32_t ref) {
  std::unique_ptr<TunnelledStream::HeldFrames> held;
  auto r = repeaters_.find(repeaterId);
  if (r == repeaters_.end()) return held;
  auto it = r->second.refs.find(ref);
  if (it == r->second.refs.end() || it->second.phase() != Phase::Answering) return held;
  held = std::move(it->second.held);
  if (it->second.entry) {
    it->second.moveTo(Phase::Relaying);
  } else {
    settleClosed(r->second, it);
  }
  if (held && held->bytes) adjustQueued(repeaterId, -static_cast<std::ptrdiff_t>(held->bytes));
  return held;
}

void QvLocalServer::onSocksAnswer(size_t repeaterId, uint32_t ref, bool success, std::span<const uint8_t> reply) {
  const auto held = endAnswering(repeaterId, ref);
  auto link = linkOf(repeaterId);
  if (link && link->isOpen()) {
    link->send(ref, CODE_DATA, reply);
    if (!success) link->send(ref, CODE_FAILED, {});
  }
  if (!success) {
    // A ref that got no connection keeps nothing of its request; a later
    // frame on it is read as a new one.
    socksParser.deleteRepeaterRefState(repeaterId, ref);
    if (link) link->streamsEnded();
    return;
  }
  if (!held) return;
  for (const auto& payload : held->payloads) {
    LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
    if (!entry) break;
    writeToEntry(*entry, repeaterId, ref, payload);
  }
}

void QvLocalServer::reportCorruptData(uint32_t ref, std::span<const uint8_t> payload) {
  // The start of the payload tells what it was; a frame can be as large as
  // the repeater makes it, and all of it would be copied more than once on
  // its way into the record.
  nlohmann::ordered_json record;
  record["message"] = "Got corrupt data on websocket";
  std::string error = "ref=" + std::to_string(ref) + ", bytes=" +
                      decodeOneBytePerChar(payload.first(std::min(payload.size(), CORRUPT_DATA_SHOWN_BYTES)));
  if (payload.size() > CORRUPT_DATA_SHOWN_BYTES) error += "... (" + std::to_string(payload.size()) + " bytes)";
  record["error"] = std::move(error);
  postLog(std::move(record), "zazavaRezivu-corruptData");
}

void QvLocalServer::createSocksResponse(uint32_t ref, std::span<const uint8_t> payload, size_t repeaterId,
                                        SocksDone done) {
  const std::span<const uint8_t> reply(SOCKS_REPLY);
  auto request = socksParser.parseSocks5Packet(ref, payload, repeaterId);
  if (!request || request->address.empty()) {
    reportCorruptData(ref, payload);
    done(false, reply);
    return;
  }
  LocalTarget target{request->address, request->port};
  if (auto folder = options_.folderRoute(); folder && lower(target.host) == lower(folder->host)) {
    target.host = "localhost";
    target.port = static_cast<uint16_t>(folder->port);
  }
  const auto& aliases = options_.loopbackAliasHosts;
  if (std::find(aliases.begin(), aliases.end(), lower(target.host)) != aliases.end()) target.host = "127.0.0.1";
  const bool resolve = request->addressType == SOCKS::ADDRESS_NAME;

  if (!hostFilterActive(options_.hostFilters())) {
    afterFilter(ref, repeaterId, target, resolve, std::move(done));
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  filterResolver_.lookup(target.host, [this, alive, ref, repeaterId, target, resolve,
                                       done = std::move(done)](std::optional<std::string> address) mutable {
    if (alive.expired()) return;
    if (hostPassesFilter(options_.hostFilters(), target.host, address)) {
      afterFilter(ref, repeaterId, target, resolve, std::move(done));
      return;
    }
    // Refused: no local connection, so no summary and no dashboard message.
    log("Failed connecting to: " + target.key(), std::nullopt, false);
    log_.extraVerbose("[PROXY RESPONSE] Failed connecting to " + target.key() + " viaProxy false proxyAddr false");
    done(false, std::span<const uint8_t>(SOCKS_REPLY));
  });
}

void QvLocalServer::afterFilter(uint32_t ref, size_t repeaterId, const LocalTarget& target, bool resolve,
                                SocksDone done) {
  if (log_.debugOn()) log("Request to: " + target.key(), std::nullopt, false);
  if (log_.requestParsingOn())
    log_.debug("[PARSING HANDSHAKE][" + std::to_string(repeaterId) + "][" + std::to_string(ref) +
               "] Handshake request to " + target.key());
  chooseRoute(repeaterId, ref, target, resolve,
              [this, done = std::move(done)](bool success, const std::string& reported, bool viaProxy,
                                             const std::optional<ProxyRecord>& proxy) {
                const std::span<const uint8_t> reply(SOCKS_REPLY);
                auto fields = [&] {
                  return reported + " viaProxy " + flagText(viaProxy) + " proxyAddr " + proxyJson(proxy);
                };
                if (!success) {
                  log("Failed connecting to: " + reported, proxy, viaProxy);
                  if (log_.extraVerboseOn()) log_.extraVerbose("[PROXY RESPONSE] Failed connecting to " + fields());
                  done(false, reply);
                  return;
                }
                if (log_.extraVerboseOn()) log_.extraVerbose("[PROXY RESPONSE] Successful connecting to " + fields());
                if (log_.debugOn()) log("Connected to: " + reported, proxy, viaProxy);
                done(true, reply);
              });
}

// ---------------------------------------------------------------- routes

bool QvLocalServer::usePacFile() const { return options_.usePacFile(); }

bool QvLocalServer::isSslPort(uint16_t port) const {
  const auto& ports = options_.sslAllowedPorts();
  return std::find(ports.begin(), ports.end(), std::to_string(port)) != ports.end();
}

void QvLocalServer::chooseRoute(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve,
                                ConnectDone done) {
  auto cached = hostsProxySetting.find(target.key());
  if (cached != hostsProxySetting.end()) {
    // A target keeps the route that worked: no fallback, no PAC evaluation.
    if (cached->second.proxied && cached->second.proxyDetails) {
      connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), true, cached->second.proxyDetails, false);
    } else {
      connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), false, std::nullopt, false);
    }
    return;
  }
  if ((options_.proxy() && options_.forceProxy()) || usePacFile()) {
    _connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), true);
    return;
  }
  if (!options_.proxy()) {
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), false, std::nullopt, false);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  connectToLocalServer(
      repeaterId, ref, target, resolve,
      [this, alive, repeaterId, ref, target, resolve, done](bool success, const std::string& reported, bool viaProxy,
                                                            const std::optional<ProxyRecord>& proxy) mutable {
        if (alive.expired()) return;
        if (success || !options_.proxy()) {
          done(success, reported, viaProxy, proxy);
          return;
        }
        _connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), true);
      },
      false, std::nullopt, false);
}

void QvLocalServer::_connectToLocalServer(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve,
                                          ConnectDone done, bool throughProxy) {
  const auto& configured = options_.proxy();
  if (!throughProxy || (!usePacFile() && !configured)) {
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), false, std::nullopt, false);
    return;
  }
  if (!usePacFile()) {
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), true, configured, false);
    return;
  }
  auto direct = [this, repeaterId, ref, target, resolve](ConnectDone d) {
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(d), false, std::nullopt, false);
  };
  std::weak_ptr<bool> alive = alive_;
  hooks_.findProxyForURL(target.host, [this, alive, direct, repeaterId, ref, target, resolve,
                                       done = std::move(done)](PacResult r) mutable {
    if (alive.expired()) return;
    if (r.error) {
      log(PacTexts::errorForConnection(*r.error), std::nullopt, false);
      direct(std::move(done));
      return;
    }
    const PacProxyDetails details = getProxyDetails(r.answer, log_);
    if (details.direct) {
      direct(std::move(done));
      return;
    }
    ProxyRecord proxy;
    // A proxy the PAC file names: its host and port, no credentials.
    proxy.type = ProxyRecord::Type::PacFile;
    proxy.host = details.host;
    proxy.port = details.port;
    log_.verbose(PacTexts::proxyToUse(target.host, proxy.host, portText(proxy.port)));
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), true, std::move(proxy), false);
  });
}

void QvLocalServer::armConnectionTimers(const std::shared_ptr<QvLocalConnection>& connection) {
  // Only the connection runs these, while it lives: a plain pointer keeps
  // the callbacks small enough to need no memory of their own.
  QvLocalConnection* conn = connection.get();
  const std::chrono::seconds socketTimeout(options_.connection.socketTimeout());
  connection->timeout(socketTimeout + std::chrono::seconds(20), [this, conn] {
    log("Socket timeout reached for " + conn->target().key(), std::nullopt, false);
    conn->endConnection();
  });
  connection->setWriteTimeout(socketTimeout, [this, conn] {
    log("Socket write timeout reached for " + conn->target().key(), std::nullopt, false);
    conn->endConnection();
  });
}

void QvLocalServer::connectToLocalServer(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve,
                                         ConnectDone done, bool throughProxy, std::optional<ProxyRecord> proxy,
                                         bool withoutNtlm) {
  const std::string key = target.key();
  if (!throughProxy) proxy.reset();
  if (log_.debugOn()) log("Connecting to: " + key, proxy, throughProxy);
  std::optional<bool> dashboardProxyFlag;
  if (throughProxy) {
    dashboardProxyFlag = true;
  } else if (hostsProxySetting.count(key)) {
    dashboardProxyFlag = false;
  }
  auto connection =
      std::make_shared<QvLocalConnection>(io_, options_.connection, log_, static_cast<LocalConnectionHooks&>(*this),
                                          target, throughProxy, proxy, ref, dashboardProxyFlag);
  connection->repeaterId = repeaterId;
  connection->repeaterLink = linkOf(repeaterId);
  connections_.add(connection);
  std::weak_ptr<QvLocalConnection> weak = connection;
  std::weak_ptr<bool> alive = alive_;
  connection->connect([this, alive, weak, repeaterId, ref, target, key, resolve, throughProxy, proxy, withoutNtlm,
                       done = std::move(done)](bool success) mutable {
    auto conn = weak.lock();
    if (alive.expired() || !conn) return;
    newEntry(repeaterId, ref);
    const bool xv = log_.extraVerboseOn();
    auto fields = [&] {
      return key + ", ref " + std::to_string(ref) + " viaProxy " + flagText(throughProxy) + " proxyAddr " +
             proxyJson(proxy);
    };
    if (!success) {
      if (xv) log_.extraVerbose("[PROXY] Failed connecting to " + fields());
      conn->close();
      done(false, key, throughProxy, proxy);
      return;
    }
    if (xv) log_.extraVerbose("[PROXY] Success connecting to " + fields());
    armConnectionTimers(conn);
    if (throughProxy && proxy) {
      if (xv) log_.extraVerbose("[PROXY] Setting up HTTPTunnel to " + fields());
      setupHTTPTunnel(conn, target, *proxy, repeaterId, ref, std::move(done));
      return;
    }
    LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
    entry->notProxied = conn;
    hostsProxySetting[key] = RouteRecord{false, std::nullopt};
    // TLS ports carry no request the client could authenticate.
    auto credentials = options_.ntlmCredentials();
    if (credentials && !withoutNtlm && !isSslPort(target.port) && net::isValidTargetHost(target.host)) {
      ntlmHandshake(conn, repeaterId, ref, target, resolve, std::move(*credentials), std::move(done));
      return;
    }
    setSocketReadWithoutProxy(conn, key, resolve, std::move(done), throughProxy);
  });
}

void QvLocalServer::enterForwardMode(const std::shared_ptr<QvLocalConnection>& connection, const LocalTarget& target,
                                     const ProxyRecord& proxy, size_t repeaterId, uint32_t ref) {
  hostsProxySetting[target.key()] = RouteRecord{true, proxy};
  LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
  if (!entry) return;
  entry->proxyTunnelSetup = true;
  entry->proxied = connection;
  entry->modifyHeader = true;
  entry->proxyAddress = std::make_shared<const ProxyRecord>(proxy);
  entry->rewriter = std::make_shared<ForwardRewriter>(hostAuthority(target.host, std::to_string(target.port)),
                                                      proxyAuthorization(proxy));
}

void QvLocalServer::setupHTTPTunnel(const std::shared_ptr<QvLocalConnection>& connection, const LocalTarget& target,
                                    const ProxyRecord& proxy, size_t repeaterId, uint32_t ref, ConnectDone done) {
  const std::string key = target.key();
  const auto& configured = options_.proxy();
  const bool localProxy = configured && configured->type == ProxyRecord::Type::LocalProxy;
  const bool pacConfigured = configured && configured->type == ProxyRecord::Type::PacFile;
  std::weak_ptr<QvLocalConnection> weak = connection;
  std::weak_ptr<bool> alive = alive_;
  auto fields = [this, key, ref, proxy] {
    return key + ", ref " + std::to_string(ref) + " viaProxy true proxyAddr " + proxyJson(proxy);
  };
  auto end = [weak] {
    if (auto c = weak.lock()) c->endConnection();
  };

  if (!isSslPort(target.port) && localProxy) {
    // A local proxy takes plain HTTP in the forward-proxy form.
    connection->relay(end);
    enterForwardMode(connection, target, proxy, repeaterId, ref);
    done(true, key, true, proxy);
    return;
  }

  // The proxy's answer: its head is collected (it may come in pieces), the
  // verdict taken, and whatever the target sent right behind it relayed.
  auto handshake =
      std::make_shared<net::ProxyTunnelHandshake>(target.host, std::to_string(target.port), proxyAuthorization(proxy),
                                                  proxyConnectOptions(options_.version(), localProxy || pacConfigured));
  auto onChunk = [this, alive, weak, target, key, proxy, repeaterId, ref, fields, handshake,
                  done](std::span<const uint8_t> chunk) mutable {
    auto conn = weak.lock();
    if (alive.expired() || !conn) return;
    if (log_.extraVerboseOn() && log_.requestParsingOn())
      binaryParser.parseBinaryDataResponse(chunk, key, ref, repeaterId);
    LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
    if (!entry) {
      // The repeater closed the ref meanwhile.
      conn->close();
      done(false, key, true, proxy);
      return;
    }
    handshake->feed(chunk);
    const bool xv = log_.extraVerboseOn();
    auto answerText = [&] { return decodeOneBytePerChar(asBytes(handshake->head())) + " " + fields(); };
    switch (handshake->verdict()) {
      case net::ConnectVerdict::Pending:
        return;
      case net::ConnectVerdict::Tunnel: {
        entry->proxyTunnelSetup = true;
        entry->proxied = conn;
        hostsProxySetting[key] = RouteRecord{true, proxy};
        if (xv) log_.extraVerbose("[PROXY] Connection proxied with response " + answerText());
        conn->relayFromNow();
        // The reply first, then what the target already sent.
        const auto behind = handshake->behindHead();
        const std::vector<uint8_t> rest(behind.begin(), behind.end());
        done(true, key, true, proxy);
        if (!rest.empty() && !conn->isClosed()) conn->relayChunk(rest);
        return;
      }
      case net::ConnectVerdict::ForwardMode:
        if (xv) log_.extraVerbose("[PROXY] Connection proxied with response " + answerText());
        conn->relayFromNow();
        enterForwardMode(conn, target, proxy, repeaterId, ref);
        done(true, key, true, proxy);
        return;
      case net::ConnectVerdict::Refused:
        if (xv) log_.extraVerbose("[PROXY] Proxy connection denied with response " + answerText());
        if (handshake->status() == 407) {
          log("Proxy denied connection to: " + key, proxy, true);
          if (log_.requestParsingOn()) binaryParser.parseBinaryDataResponse(chunk, key, ref, repeaterId);
        }
        // A refusal is a failed connection, whatever the proxy did with the socket.
        conn->closeWithError(SocketSummaryError::proxyRefused(handshake->status()));
        done(false, key, true, proxy);
        return;
    }
  };

  if (log_.extraVerboseOn())
    log_.extraVerbose("[PROXY] Sending connect request for host " + key + ", ref " + std::to_string(ref) +
                      " with payload \n" + maskProxyAuthorization(handshake->request()));
  connection->writeDirect(asBytes(handshake->request()),
                          [weak, handshake, onChunk = std::move(onChunk), end]() mutable {
                            if (auto c = weak.lock()) c->read(std::move(onChunk), end);
                          });
}

void QvLocalServer::ntlmHandshake(const std::shared_ptr<QvLocalConnection>& connection, size_t repeaterId, uint32_t ref,
                                  const LocalTarget& target, bool resolve, ntlm::Credentials credentials,
                                  ConnectDone done) {
  const std::string key = target.key();
  const std::string& host = target.host;
  // The Host lines of the handshake carry an IPv6 address in brackets.
  const std::string hostField = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string port = std::to_string(target.port);
  std::weak_ptr<QvLocalConnection> weak = connection;
  std::weak_ptr<bool> alive = alive_;

  // Silent: the abandoned connection sends no frame, summary or message;
  // the target is dialled again without NTLM, and that attempt answers.
  auto abandoned = std::make_shared<bool>(false);
  auto abandon = [this, alive, weak, abandoned, repeaterId, ref, target, resolve, done]() mutable {
    if (alive.expired() || *abandoned) return;
    *abandoned = true;
    if (auto conn = weak.lock()) {
      // Closed from our side (the repeater closed the ref, the tunnel
      // stopped): the ref is done with, nothing is dialled again.
      if (conn->isClosed()) return;
      if (LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref); entry && entry->notProxied == conn)
        entry->notProxied.reset();
      conn->removeAllListeners();
    }
    connectToLocalServer(repeaterId, ref, target, resolve, std::move(done), false, std::nullopt, true);
  };
  connection->timeout(ntlmIdleLimit, abandon);

  // Each answer is read whole (head and body), so that nothing of it can
  // reach the tunnel once the connection relays.
  struct State {
    HttpAnswerReader reader;
    bool challenged = false;
  };
  auto state = std::make_shared<State>();
  auto onAnswer = [this, alive, weak, state, abandoned, abandon, credentials, hostField, host, port, ref, key, resolve,
                   done](std::span<const uint8_t> chunk) mutable {
    auto conn = weak.lock();
    if (alive.expired() || !conn || *abandoned) return;
    if (!state->reader.feed(chunk) && !state->reader.failed()) return;
    const std::string refText = std::to_string(ref);
    if (!state->challenged) {
      ntlm::Type2Outcome outcome{true, "Not Acceptable type 2 message"};
      if (!state->reader.failed())
        outcome = ntlm::parseValidType2Response(state->reader.head(), hostField, port, credentials, &log_);
      if (outcome.err) {
        log(outcome.res + " [" + refText + "] for the host " + host, std::nullopt, false);
        abandon();
        return;
      }
      state->challenged = true;
      state->reader = HttpAnswerReader{};
      auto request = std::make_shared<std::string>(std::move(outcome.res));
      conn->writeDirect(asBytes(*request), [request] {});
      return;
    }
    if (state->reader.failed() || !ntlm::validateType3Response(state->reader.head())) {
      log("Could'nt Authenticate type 3 message [" + refText + "] for the host " + host, std::nullopt, false);
      abandon();
      return;
    }
    log("NTLM Authentication accepted [" + refText + "] for the host " + host, std::nullopt, false);
    conn->setNTLMAuth();
    std::weak_ptr<QvLocalConnection> w = conn;
    conn->timeout(std::chrono::seconds(options_.connection.socketTimeout() + 20), [this, w, key] {
      log("Socket timeout reached for " + key, std::nullopt, false);
      if (auto c = w.lock()) c->endConnection();
    });
    setSocketReadWithoutProxy(conn, key, resolve, std::move(done), false);
  };

  auto request = std::make_shared<std::string>(ntlm::generateNTLMType1Packet(hostField, port, credentials));
  connection->writeDirect(asBytes(*request), [request] {});
  connection->read(std::move(onAnswer), abandon);
}

void QvLocalServer::setSocketReadWithoutProxy(const std::shared_ptr<QvLocalConnection>& connection,
                                              const std::string& key, bool resolve, ConnectDone done,
                                              bool throughProxy) {
  // Run by the connection itself, while it lives.
  QvLocalConnection* conn = connection.get();
  connection->relay([conn] { conn->endConnection(); });
  if (!resolve) {
    done(true, key, throughProxy, std::nullopt);
    return;
  }
  if (auto address = connection->getAddrInfo()) {
    done(true, *address, throughProxy, std::nullopt);
  } else {
    done(false, key, throughProxy, std::nullopt);
  }
}

// ---------------------------------------------------------------- tables

LocalServerEntry* QvLocalServer::getLocalServerSockets(size_t repeaterId, uint32_t ref) {
  TunnelledStream* s = findStream(repeaterId, ref);
  return s && s->entry ? &*s->entry : nullptr;
}

std::optional<nlohmann::ordered_json> QvLocalServer::getSocketSummary(size_t repeaterId, uint32_t ref) {
  LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
  if (!entry) return std::nullopt;
  if (entry->proxied) return entry->proxied->getSocketSummaryData();
  if (entry->notProxied) return entry->notProxied->getSocketSummaryData();
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> QvLocalServer::getKeptSocketSummary(size_t repeaterId, uint32_t ref) {
  const TunnelledStream* s = findStream(repeaterId, ref);
  if (!s || !s->kept) return std::nullopt;
  return s->kept->summary;
}

std::optional<nlohmann::ordered_json> QvLocalServer::socketSummary(size_t repeaterId, uint32_t ref) {
  if (auto current = getSocketSummary(repeaterId, ref)) return current;
  return getKeptSocketSummary(repeaterId, ref);
}

void QvLocalServer::closeRefFromRepeater(size_t repeaterId, uint32_t ref) {
  LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
  if (!entry) {
    // No connection to close; only what the ref left behind goes (its
    // request's state, data waiting for an answer that no one wants now).
    forgetRef(repeaterId, ref);
    return;
  }
  auto proxied = entry->proxied;
  auto notProxied = entry->notProxied;
  if (proxied) proxied->close(CloseReason::CodeClose);
  if (notProxied) notProxied->close(CloseReason::CodeClose);
  if (auto summary = getSocketSummary(repeaterId, ref)) keepSummary(repeaterId, ref, std::move(*summary));
  forgetRef(repeaterId, ref);
}

void QvLocalServer::refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) {
  LocalServerEntry* entry = getLocalServerSockets(repeaterId, ref);
  if (!entry) return;
  // A system error reaches the local side as it was; any other (a name
  // look-up, TLS) as a reset connection.
  boost::system::error_code ec = net::systemError(code);
  if (!ec) ec = boost::asio::error::connection_reset;
  const auto error = SystemSocketError::onStream(ec, "write");
  for (const auto& connection : {entry->proxied, entry->notProxied})
    if (connection) connection->endWithError(error);
}

void QvLocalServer::forgetRef(size_t repeaterId, uint32_t ref) {
  socksParser.deleteRepeaterRefState(repeaterId, ref);
  if (log_.requestParsingOn()) binaryParser.deleteBytesToSkip(repeaterId, ref);
  auto r = repeaters_.find(repeaterId);
  if (r == repeaters_.end()) return;
  auto it = r->second.refs.find(ref);
  if (it == r->second.refs.end()) return;
  const size_t heldBytes = it->second.held ? it->second.held->bytes : 0;
  it->second.held.reset();
  it->second.entry.reset();
  settleClosed(r->second, it);
  if (heldBytes) adjustQueued(repeaterId, -static_cast<std::ptrdiff_t>(heldBytes));
}

void QvLocalServer::closeSockets() { connections_.stopAll(CloseReason::BinaryExit); }

void QvLocalServer::dropRepeaterId(size_t repeaterId) {
  // Nothing of these refs can reach the repeater any more: each ends as the
  // repeater's close of a ref ends it, its summary kept for the repeater's
  // queries once it is connected again.
  if (auto r = repeaters_.find(repeaterId); r != repeaters_.end()) {
    std::vector<uint32_t> known;
    for (const auto& [ref, stream] : r->second.refs)
      if (stream.entry) known.push_back(ref);
    for (uint32_t ref : known) closeRefFromRepeater(repeaterId, ref);
  }
  // Those not in the table yet: dialling, or in a proxy or NTLM handshake.
  for (const auto& connection : connections_.stopRepeater(repeaterId, CloseReason::CodeClose))
    keepSummary(repeaterId, connection->ref, connection->getSocketSummaryData());
  socksParser.dropRepeater(repeaterId);
  binaryParser.dropRepeater(repeaterId);
  // What was still being answered goes, with the frames it held.
  if (auto r = repeaters_.find(repeaterId); r != repeaters_.end()) {
    auto& refs = r->second.refs;
    size_t bytes = 0;
    for (auto it = refs.begin(); it != refs.end();) {
      auto next = std::next(it);
      if (it->second.held) bytes += it->second.held->bytes;
      it->second.held.reset();
      it->second.entry.reset();
      settleClosed(r->second, it);
      it = next;
    }
    if (bytes) adjustQueued(repeaterId, -static_cast<std::ptrdiff_t>(bytes));
  }
  // Sockets parked on the old connection's queue: nothing is left to read.
  resumeReaders(repeaterId);
  forgetGoneRepeaters();
}

// A repeater id whose manager is gone, with no stream, nothing queued and
// no reader waiting, is no more than its place in the table (repeater ids
// of retired managers never come back). While its manager lives, it keeps
// the link for the answers still under way.
void QvLocalServer::forgetGoneRepeaters() {
  std::erase_if(repeaters_, [](const auto& entry) {
    const RepeaterStreams& r = entry.second;
    return r.refs.empty() && r.queued == 0 && r.waiting.empty() && r.link.expired();
  });
}

void QvLocalServer::keepSummary(size_t repeaterId, uint32_t ref, nlohmann::ordered_json summary) {
  TunnelledStream& s = repeaters_[repeaterId].refs[ref];
  const uint64_t sequence = ++nextKeptSequence_;
  s.kept = std::make_unique<TunnelledStream::Kept>(TunnelledStream::Kept{std::move(summary), sequence});
  // A connection still dialling for a ref whose stream had gone.
  if (s.phase() == Phase::AwaitingRequest) s.moveTo(Phase::Closed);
  keptExpiries_.push_back({std::chrono::steady_clock::now() + summaryKeepTime, repeaterId, ref, sequence});
  scheduleKeptExpiry();
}

void QvLocalServer::scheduleKeptExpiry() {
  // Every summary is kept equally long, so they expire in the order kept
  // and one timer serves them all.
  if (keptTimerArmed_ || keptExpiries_.empty()) return;
  keptTimerArmed_ = true;
  keptTimer_.expires_at(keptExpiries_.front().at);
  std::weak_ptr<bool> alive = alive_;
  keptTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    keptTimerArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    while (!keptExpiries_.empty() && keptExpiries_.front().at <= now) {
      const KeptExpiry e = keptExpiries_.front();
      keptExpiries_.pop_front();
      auto r = repeaters_.find(e.repeaterId);
      if (r == repeaters_.end()) continue;
      auto it = r->second.refs.find(e.ref);
      if (it == r->second.refs.end() || !it->second.kept || it->second.kept->sequence != e.sequence) continue;
      it->second.kept.reset();
      if (it->second.phase() == Phase::Closed) r->second.refs.erase(it);
    }
    scheduleKeptExpiry();
  });
}

StreamTableSizes QvLocalServer::tableSizes() const {
  StreamTableSizes sizes;
  for (const auto& [id, repeater] : repeaters_) {
    size_t entries = 0, kept = 0;
    for (const auto& [ref, stream] : repeater.refs) {
      entries += stream.entry ? 1 : 0;
      kept += stream.kept ? 1 : 0;
    }
    sizes.entries += entries;
    sizes.kept += kept;
    sizes.entryRepeaters += entries ? 1 : 0;
    sizes.keptRepeaters += kept ? 1 : 0;
  }
  return sizes;
}

size_t QvLocalServer::answeringCount() const {
  size_t n = 0;
  for (const auto& [id, repeater] : repeaters_)
    for (const auto& [ref, stream] : repeater.refs) n += stream.phase() == Phase::Answering ? 1 : 0;
  return n;
}

size_t QvLocalServer::queuedToLocal(size_t repeaterId) const {
  auto it = repeaters_.find(repeaterId);
  return it == repeaters_.end() ? 0 : it->second.queued;
}

// ---------------------------------------------------------------- services

void QvLocalServer::log(const std::string& text, const std::optional<ProxyRecord>& proxy, bool throughProxy) {
  if (!log_.debugOn()) return;
  std::string line;
  if (auto index = options_.forkIndex()) line = "ID-" + *index + " ";
  line += text;
  if (throughProxy && proxy) {
    line += " via " + proxy->host + ":";
    line += proxy->port.is_string() ? proxy->port.get<std::string>() : net::jsonText(proxy->port);
  }
  log_.debug(line);
}

void QvLocalServer::sendKavrel(const nlohmann::ordered_json& message) { hooks_.sendWSMsgToKavrel(message); }

void QvLocalServer::postLog(nlohmann::ordered_json record, const std::string& kind) {
  hooks_.postLogsToMurlox(std::move(record), "analytics_log", kind, true);
}

void QvLocalServer::countClose(const SocketSummary& summary, bool success) {
  totalUpstreamData += summary.upstream;
  totalDownstreamData += summary.downstream;
  if (success) {
    ++localResolvedSocketCount;
    localSocketResolutionTimes.add(summary.aliveTime);
  } else {
    ++localFailedSocketCount;
  }
}

uint8_t* QvLocalServer::readBuffer(size_t bytes) {
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  return scratch_.data();
}

// ---------------------------------------------------------------- back-pressure

bool QvLocalServer::RepeaterStreams::readingPaused() const {
  if (!pausedReading) return false;
  auto l = link.lock();
  return l && l->readingPaused();
}

void QvLocalServer::adjustQueued(size_t repeaterId, std::ptrdiff_t delta) {
  RepeaterStreams& flow = repeaters_[repeaterId];
  if (delta < 0 && static_cast<size_t>(-delta) > flow.queued) {
    flow.queued = 0;
  } else {
    flow.queued = static_cast<size_t>(static_cast<std::ptrdiff_t>(flow.queued) + delta);
  }
  const bool paused = flow.readingPaused();
  if (paused || flow.queued < limits.receiveHighWater) {
    if (!paused || flow.queued >= limits.receiveLowWater) return;
    // Resumed from the loop: a message held back while paused is delivered
    // at once, and must not arrive inside a local socket's write completion.
    std::weak_ptr<bool> alive = alive_;
    boost::asio::post(io_, [this, alive, repeaterId] {
      if (alive.expired()) return;
      RepeaterStreams& f = repeaters_[repeaterId];
      if (f.queued >= limits.receiveLowWater) return;
      f.pausedReading = false;
      if (auto l = f.link.lock()) l->resumeReading();
    });
    return;
  }
  if (auto link = flow.link.lock()) flow.pausedReading = link->pauseReading();
}

bool QvLocalServer::holdReading(QvLocalConnection& reader, RepeaterLink& link) {
  if (link.hasRoom(limits.sendHighWater)) return false;
  repeaters_[reader.repeaterId].waiting.push_back(reader.weak_from_this());
  link.watchRoom(limits.sendLowWater);
  return true;
}

// The room goes to the waiting readers in the order they began to wait,
// each reading at once, until the connection must hold them again: the rest
// keep waiting for the next drain (a reader that paused again waits behind
// them). One queued turn of the loop for all of them, not one each.
void QvLocalServer::handRoomToReaders(size_t repeaterId) {
  auto it = repeaters_.find(repeaterId);
  if (it == repeaters_.end() || it->second.waiting.empty() || it->second.handingRoom) return;
  it->second.handingRoom = true;
  std::weak_ptr<bool> alive = alive_;
  asio::post(io_, [this, alive, repeaterId] {
    if (alive.expired()) return;
    auto it = repeaters_.find(repeaterId);
    if (it == repeaters_.end()) return;
    it->second.handingRoom = false;
    auto batch = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto reader = batch[i].lock()) reader->resumeAfterDrainNow();
      auto flow = repeaters_.find(repeaterId);
      if (flow == repeaters_.end()) return;
      auto link = flow->second.link.lock();
      if (link && i + 1 < batch.size() && !link->hasRoom(limits.sendHighWater)) {
        auto& waiting = flow->second.waiting;
        waiting.insert(waiting.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i + 1), batch.end());
        return;
      }
    }
  });
}

void QvLocalServer::resumeReaders(size_t repeaterId) {
  auto it = repeaters_.find(repeaterId);
  if (it == repeaters_.end() || it->second.waiting.empty()) return;
  auto waiting = std::move(it->second.waiting);
  it->second.waiting.clear();
  for (auto& w : waiting)
    if (auto reader = w.lock()) reader->resumeAfterDrain();
}

// ---------------------------------------------------------------- "Connection: close"

bool QvLocalServer::perfWarned(const std::string& key) const {
  auto it = perfWarnings_.find(key);
  return it != perfWarnings_.end() && it->second.warned;
}

void QvLocalServer::perfChecked(const std::string& key, bool found) {
  if (!found) {
    auto it = perfWarnings_.find(key);
    if (it != perfWarnings_.end() && !it->second.warned) perfWarnings_.erase(it);
    return;
  }
  PerfRecord& r = perfWarnings_[key];
  if (r.warned) return;
  if (++r.count <= 30) return;
  r.warned = true;
  log_.warning("*** Your testing experience with webserver at " + key +
               " may be suboptimal, as the server is sending an HTTP response header containing: \"Connection: "
               "close\".");
  log_.infoLevel("     To improve the experience, please change it to \"Connection: keep-alive\"");
}

}  // namespace qv
