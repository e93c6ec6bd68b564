#pragma once
// The probes of the connectivity diagnostics, each an asynchronous
// operation on the loop: it prints its report section as it goes and
// completes with the result records it made (usually one; a time-out or a
// TLS-inspecting proxy adds more). Probes send their requests themselves,
// never through the process's proxy route.
//
// The component keeps the set of its live connections and can stop them all;
// a probe that is stopped completes with nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "debugutil/DebugRecord.hpp"
#include "debugutil/DebugReport.hpp"
#include "debugutil/DebugTargets.hpp"
#include "debugutil/ProbeConnection.hpp"
#include "net/TlsClient.hpp"

namespace qv {

using DebugRecords = std::vector<nlohmann::ordered_json>;

// A probe's "Test Info" and description texts.
struct ProbeTexts {
  std::string info;
  std::string description;
};

// A proxy the probes go through. The credentials ("user:password") reach the
// proxy only, as Basic credentials.
struct ProbeProxy {
  ProbeEndpoint endpoint;
  std::optional<std::string> credentials;
};

// One GET with the HTTP client's usual handling: to the target itself, or
// to a proxy with the whole address as request target.
struct PlainProbe {
  bool secure = false;  // TLS with the usual checks (plain HTTP through a proxy)
  ProbeEndpoint connectTo;
  ProbeEndpoint target;  // the host the request names
  std::string requestTarget;
  std::string hostHeader;
  std::optional<std::string> proxyCredentials;
};

// A target reached through a proxy.
struct TunnelProbe {
  ProbeProxy proxy;
  ProbeEndpoint target;
  std::string path;
};

class DebugProbes {
 public:
  using Done = std::function<void(DebugRecords)>;

  // `idleLimit`: how long a probe's socket may stay idle. Probes with the
  // usual checks trust what the process trusts (`tls`).
  DebugProbes(boost::asio::io_context& io, std::chrono::milliseconds idleLimit, DebugReport& report,
              net::TlsClientSettings& tls);
  ~DebugProbes();
  DebugProbes(const DebugProbes&) = delete;
  DebugProbes& operator=(const DebugProbes&) = delete;

  // Each completes once, never before it returns, unless stopped. A probe
  // whose deadline has passed before it starts sends nothing and records a
  // time-out.
  void plain(ProbeTexts texts, PlainProbe probe, ProbeDeadline deadline, Done done);
  // CONNECT through the proxy, then TLS to the target and a GET; a
  // TLS-inspecting proxy is reported and the probe runs again without
  // certificate checks to see past it.
  void connectAndTls(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done);
  // CONNECT through the proxy on a raw socket, then a GET through the tunnel.
  void tcpConnect(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done);
  // A GET in the proxy's absolute form, written on a raw socket.
  void directWrite(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done);
  // A probe that cannot go out (a URL that is no http(s) address): its
  // section and its error record.
  void failed(ProbeTexts texts, ProbeFailure failure, Done done);

  void stopAll();
  size_t liveConnections() const { return live_->size(); }

 private:
  using Outcome = std::optional<DebugRecords>;  // nothing: stopped
  using Live = std::set<std::shared_ptr<ProbeConnection>>;
  class Open;

  void launch(boost::asio::awaitable<Outcome> op, Done done);
  boost::asio::awaitable<Outcome> runPlain(ProbeTexts texts, PlainProbe probe, ProbeDeadline deadline);
  boost::asio::awaitable<Outcome> runConnectAndTls(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline,
                                                   bool lookPast);
  boost::asio::awaitable<Outcome> runRaw(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline,
                                         bool throughConnect);

  boost::asio::io_context& io_;
  std::chrono::milliseconds idleLimit_;
  DebugReport& report_;
  net::TlsClientSettings& tls_;
  // Shared with the probes' own clean-up, which may run after this is gone
  // (when the loop is destroyed with probes still waiting).
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace qv
