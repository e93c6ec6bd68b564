#pragma once
// The dashboard's local fetch of one URL (`debugHttpRequest`): a GET by the
// client itself, directly or through the process's upstream proxy route,
// reported in the debug request record with its status, headers, body and
// timing, or with the error it met.
//
// Asked to go direct while a proxy route is installed, the fetch gives the
// direct way 3000 ms of silence and then (or on any error) goes through the
// proxy once. Every fetch also ends by the caller's deadline, so a dashboard
// request answers before the dashboard gives up on it.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dashboard/DebugRequestRecord.hpp"
#include "net/HttpClient.hpp"

namespace qv::dashboard {

// The process's ways out that a fetch uses (the process's requests).
class DebugFetchRoutes {
 public:
  // Opens a stream by the route of the process's own requests: through the
  // upstream proxy or PAC file once installed, as it stands at each call.
  virtual void openRouted(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                          boost::asio::cancellation_slot slot, net::OpenHandler done) = 0;
  // Opens a stream directly, whatever route is installed.
  virtual void openDirect(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                          boost::asio::cancellation_slot slot, net::OpenHandler done) = 0;
  // Whether the proxy route is installed for requests of this scheme.
  virtual bool proxyInstalled(net::Scheme scheme) const = 0;
  // The TLS settings of the process's client connections.
  virtual boost::asio::ssl::context& tlsContext(net::Scheme scheme) = 0;

 protected:
  ~DebugFetchRoutes() = default;
};

struct DebugFetchOptions {
  // The silence after which a direct try gives way to the proxy.
  std::chrono::milliseconds directIdleLimit{3000};
  // The most bytes of an answer's body a fetch keeps; a longer one fails.
  std::uint64_t bodyLimit = 8u << 20;
};

class DebugHttpFetch {
 public:
  using Done = std::function<void(DebugRecord)>;
  using Deadline = std::chrono::steady_clock::time_point;

  DebugHttpFetch(boost::asio::io_context& io, DebugFetchOptions options, DebugFetchRoutes& routes);
  ~DebugHttpFetch();
  DebugHttpFetch(const DebugHttpFetch&) = delete;
  DebugHttpFetch& operator=(const DebugHttpFetch&) = delete;

  // Fetches `url` ("http://" put in front when it names no scheme) without
  // its query string and completes `record` with resolver, time_taken and
  // the answer, or with error_code and error_message. `done` is called once,
  // never before this returns, unless the fetch is stopped.
  void debugHttpRequest(const std::string& url, bool forceProxy, DebugRecord record, Deadline deadline, Done done);

  // Ends every fetch under way; they do not call back.
  void stopAll();
  size_t liveFetches() const { return live_.size(); }

 private:
  class Fetch;
  friend class Fetch;

  boost::asio::io_context& io_;
  DebugFetchOptions options_;
  DebugFetchRoutes& routes_;
  std::set<std::shared_ptr<Fetch>> live_;
};

}  // namespace qv::dashboard
