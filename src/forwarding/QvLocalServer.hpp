#pragma once
// Turns each tunnelled connection (a ref on a repeater connection) into a
// local connection: reads its SOCKS5 CONNECT request, maps and filters the
// target, connects, answers, and relays the ref's later frames. Owns the
// live local connections (one set, stopped all at once at the tunnel's
// disconnect and per repeater id when a repeater connection goes), holds the
// tables that point at them and the kept summaries, keyed by repeater id and
// ref, and the counters the analytics read.
//
// There is no flow control in the tunnel protocol, so the server supplies
// it: a local socket stops being read while its repeater connection has too
// much queued for sending, and a repeater connection stops being read while
// the local sockets it feeds have too much queued for writing.

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarding/ForwardingHooks.hpp"
#include "forwarding/ForwardingOptions.hpp"
#include "forwarding/HostFilter.hpp"
#include "forwarding/HttpStream.hpp"
#include "forwarding/LocalConnectionHooks.hpp"
#include "forwarding/LocalConnectionSet.hpp"
#include "forwarding/QvBinaryDataParser.hpp"
#include "forwarding/QvLocalConnection.hpp"
#include "forwarding/QvSocksParser.hpp"
#include "forwarding/StreamTableSizes.hpp"
#include "forwarding/TunnelledStream.hpp"
#include "logging/QvLogger.hpp"
#include "logging/ResolutionTimes.hpp"
#include "net/BufferPool.hpp"
#include "records/CommandConfigs.hpp"
#include "session/SessionPeers.hpp"
#include "tunnel/TunnelledStreams.hpp"

namespace qv {

// How a target was last reached.
struct RouteRecord {
  bool proxied = false;
  std::optional<ProxyRecord> proxyDetails;
};

// Back-pressure limits. The send side pauses a local socket while its
// repeater connection has this much queued; the receive side pauses a
// repeater connection while its local sockets have this much queued.
struct FlowLimits {
  size_t sendHighWater = 4u << 20;
  size_t sendLowWater = 1u << 20;
  size_t receiveHighWater = 8u << 20;
  size_t receiveLowWater = 2u << 20;
};

// The repeater pool hands every tunnelled connection's frames here (it is
// built with the server as its `TunnelledStreams`); the server answers
// through the `RepeaterLink` each frame comes with.
class QvLocalServer : public TunnelledStreams,
                      public StreamTableReadout,
                      public LocalSocketClose,
                      private LocalConnectionHooks {
 public:
  // How much of an unreadable request its log record shows.
  static constexpr size_t CORRUPT_DATA_SHOWN_BYTES = 256;

  using SocksDone = std::function<void(bool success, std::span<const uint8_t> reply)>;
  using ConnectDone = std::function<void(bool success, const std::string& reportedTarget, bool throughProxy,
                                         const std::optional<ProxyRecord>& proxy)>;

  static constexpr std::chrono::milliseconds SOCKET_SUMMARY_CLEANUP_TIMEOUT{100000};
  // `hooks` outlive the server.
  QvLocalServer(boost::asio::io_context& io, LocalServerOptions options, QvLogger& log, ForwardingHooks& hooks);
  ~QvLocalServer();
  QvLocalServer(const QvLocalServer&) = delete;
  QvLocalServer& operator=(const QvLocalServer&) = delete;

  FlowLimits limits;
  // How long the summary of a ref the repeater closed stays available.
  std::chrono::milliseconds summaryKeepTime = SOCKET_SUMMARY_CLEANUP_TIMEOUT;

  // The route cache: a target's host:port -> how it was last reached.
  std::unordered_map<std::string, RouteRecord> hostsProxySetting;
  QvSocksParser socksParser;

  // Counters of closed local connections (read by the analytics).
  uint64_t localResolvedSocketCount = 0;
  uint64_t localFailedSocketCount = 0;
  uint64_t totalUpstreamData = 0;
  uint64_t totalDownstreamData = 0;
  ResolutionTimes localSocketResolutionTimes;

  // Every frame of a tunnelled connection (`frame` from its header on).
  void gotTerminalData(size_t repeaterId, uint32_t ref, std::span<const uint8_t> frame, RepeaterLink& link) override;
  void createSocksResponse(uint32_t ref, std::span<const uint8_t> payload, size_t repeaterId, SocksDone done);

  // The entry of a ref (what its connect attempts left), or null.
  LocalServerEntry* getLocalServerSockets(size_t repeaterId, uint32_t ref);

  // The current summary of the ref's connection (proxied first), or nothing.
  std::optional<nlohmann::ordered_json> getSocketSummary(size_t repeaterId, uint32_t ref);
  // The summary kept after the repeater closed the ref.
  std::optional<nlohmann::ordered_json> getKeptSocketSummary(size_t repeaterId, uint32_t ref);
  // Current, else kept.
  std::optional<nlohmann::ordered_json> socketSummary(size_t repeaterId, uint32_t ref) override;
  // The repeater closed a ref.
  void closeRefFromRepeater(size_t repeaterId, uint32_t ref) override;
  // The ref's frames could not reach the repeater (`code`, a symbolic system
  // error): its connections end with that error.
  void refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) override;
  // Closes every live local connection (the tunnel's disconnect), also those
  // still dialling or in a proxy or NTLM handshake; entries stay.
  void closeSockets() override;
  // A manager stopped its ping service: its repeater id's connections end
  // as if the repeater had closed each ref (their summaries are kept), and
  // its states and entries are forgotten.
  void dropRepeaterId(size_t repeaterId) override;
  // Local sockets waiting for room on the repeater id's connection read again.
  void roomAgain(size_t repeaterId) override { handRoomToReaders(repeaterId); }
  bool hasTunnelledConnections(size_t repeaterId) const override;

  // The route of a target: its cached route, else through the proxy with
  // "--force-proxy" or a PAC file, else direct with the configured proxy as
  // the one fallback.
  void chooseRoute(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve, ConnectDone done);
  // Picks the proxy record (the PAC file's answer or the configured proxy)
  // for an attempt through a proxy, then attempts.
  void _connectToLocalServer(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve, ConnectDone done,
                             bool throughProxy);
  // One connect attempt and everything up to the reply.
  void connectToLocalServer(size_t repeaterId, uint32_t ref, const LocalTarget& target, bool resolve, ConnectDone done,
                            bool throughProxy, std::optional<ProxyRecord> proxy, bool withoutNtlm);
  // The CONNECT request, or forward mode, on a connection to a proxy.
  void setupHTTPTunnel(const std::shared_ptr<QvLocalConnection>& connection, const LocalTarget& target,
                       const ProxyRecord& proxy, size_t repeaterId, uint32_t ref, ConnectDone done);
  void setSocketReadWithoutProxy(const std::shared_ptr<QvLocalConnection>& connection, const std::string& key,
                                 bool resolve, ConnectDone done, bool throughProxy);
  // Authenticates a direct connection with the configured NTLM credentials
  // before the tunnel's bytes flow; on any failure the target is dialled
  // again without it.
  void ntlmHandshake(const std::shared_ptr<QvLocalConnection>& connection, size_t repeaterId, uint32_t ref,
                     const LocalTarget& target, bool resolve, ntlm::Credentials credentials, ConnectDone done);
  // Whether a target port is one where TLS is expected ("--https-ports").
  bool isSslPort(uint16_t port) const;

  // The idle limit of a connection during the NTLM handshake.
  std::chrono::milliseconds ntlmIdleLimit{10000};

  QvBinaryDataParser binaryParser;

  // A debug line, with the fork's index in front and the proxy behind.
  void log(const std::string& text, const std::optional<ProxyRecord>& proxy, bool throughProxy);

  // Sizes for the memory snapshot.
  size_t liveConnectionCount() const { return connections_.size(); }
  StreamTableSizes tableSizes() const override;
  size_t localServerSocketsCount() const { return tableSizes().entries; }
  size_t keptSummaryCount() const { return tableSizes().kept; }
  // Refs whose CONNECT is being answered.
  size_t answeringCount() const;
  // Bytes from a repeater connection waiting for its local sockets.
  size_t queuedToLocal(size_t repeaterId) const;
  // The memory kept for local sockets' write queues, and its release when
  // no local socket took or gave back a buffer since the previous call.
  size_t keptWriteBufferBytes() const { return writeBuffers_.bytesHeld(); }
  void giveBackIdleWriteBuffers() { writeBuffers_.releaseIfIdle(); }

 private:
  // What the local connections call.
  bool dashboardWanted() const override { return hooks_.networkLogWanted(); }
  void sendKavrel(const nlohmann::ordered_json& message) override;
  void postLog(nlohmann::ordered_json record, const std::string& kind) override;
  void logLine(const std::string& text, const std::optional<ProxyRecord>& proxy, bool throughProxy) override {
    log(text, proxy, throughProxy);
  }
  void logResponse(std::span<const uint8_t> chunk, const std::string& key, uint32_t ref, size_t repeaterId) override {
    binaryParser.parseBinaryDataResponse(chunk, key, ref, repeaterId);
  }
  void countClose(const SocketSummary& summary, bool success) override;
  void finished(QvLocalConnection& connection) override;
  net::BufferPool& writeBuffers() override { return writeBuffers_; }
  uint8_t* readBuffer(size_t bytes) override;
  bool holdReading(QvLocalConnection& reader, RepeaterLink& link) override;
  void adjustQueued(size_t repeaterId, std::ptrdiff_t delta) override;
  bool perfWarned(const std::string& key) const override;
  void perfChecked(const std::string& key, bool found) override;

  // One repeater id: the link of its latest request (held while its
  // manager lives; answers and pauses go through it), the back-pressure
  // between its connection and the local sockets it feeds, and its streams.
  struct RepeaterStreams {
    std::weak_ptr<RepeaterLink> link;
    // Bytes from the repeater waiting for local sockets (held frames too).
    size_t queued = 0;
    // Readers wait for room on the connection behind `link`.
    std::vector<std::weak_ptr<QvLocalConnection>> waiting;
    // A turn of the loop that hands the room to waiting readers is queued.
    bool handingRoom = false;
    // Reading from the repeater was paused through `link` (and not resumed
    // since): spares a look at the link while nothing is paused.
    bool pausedReading = false;
    std::unordered_map<uint32_t, TunnelledStream> refs;
    // Reading from the repeater was paused through `link`, and the
    // connection paused is still there.
    bool readingPaused() const;
  };
  using Phase = TunnelledStream::Phase;
  struct KeptExpiry {
    std::chrono::steady_clock::time_point at;
    size_t repeaterId;
    uint32_t ref;
    uint64_t sequence;
  };
  struct PerfRecord {
    int count = 0;
    bool warned = false;
  };

  void onSocksAnswer(size_t repeaterId, uint32_t ref, bool success, std::span<const uint8_t> reply);
  void writeToEntry(LocalServerEntry& entry, size_t repeaterId, uint32_t ref, std::span<const uint8_t> payload);
  TunnelledStream* findStream(size_t repeaterId, uint32_t ref);
  const TunnelledStream* findStream(size_t repeaterId, uint32_t ref) const;
  // An attempt ended: the ref's entry starts empty.
  LocalServerEntry& newEntry(size_t repeaterId, uint32_t ref);
  // Takes a ref out of the answering ones, with what it held: it relays
  // when an attempt left an entry.
  std::unique_ptr<TunnelledStream::HeldFrames> endAnswering(size_t repeaterId, uint32_t ref);
  // Forgets what a ref had under way: its request's state, its held data,
  // its entry; it stays only for a kept summary.
  void forgetRef(size_t repeaterId, uint32_t ref);
  // A stream that no longer answers or relays: Closed while its summary is
  // kept, else out of the table.
  void settleClosed(RepeaterStreams& repeater, std::unordered_map<uint32_t, TunnelledStream>::iterator it);
  void enterForwardMode(const std::shared_ptr<QvLocalConnection>& connection, const LocalTarget& target,
                        const ProxyRecord& proxy, size_t repeaterId, uint32_t ref);
  void armConnectionTimers(const std::shared_ptr<QvLocalConnection>& connection);
  bool usePacFile() const;
  void afterFilter(uint32_t ref, size_t repeaterId, const LocalTarget& target, bool resolve, SocksDone done);
  void reportCorruptData(uint32_t ref, std::span<const uint8_t> payload);
  void resumeReaders(size_t repeaterId);
  void handRoomToReaders(size_t repeaterId);
  std::shared_ptr<RepeaterLink> linkOf(size_t repeaterId) const;
  void forgetGoneRepeaters();
  void keepSummary(size_t repeaterId, uint32_t ref, nlohmann::ordered_json summary);
  void scheduleKeptExpiry();

  boost::asio::io_context& io_;
  LocalServerOptions options_;
  QvLogger& log_;
  ForwardingHooks& hooks_;
  LocalConnectionSet connections_;
  HostFilterResolver filterResolver_;
  net::BufferPool writeBuffers_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> rewritten_;
  // The one table of tunnelled streams, by repeater id and ref.
  std::unordered_map<size_t, RepeaterStreams> repeaters_;
  std::unordered_map<std::string, PerfRecord> perfWarnings_;
  // Kept summaries in the order they expire.
  std::deque<KeptExpiry> keptExpiries_;
  uint64_t nextKeptSequence_ = 0;
  boost::asio::steady_timer keptTimer_;
  bool keptTimerArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
