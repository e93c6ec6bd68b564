/*
 * Fetches a URL for the debug requests and fills a record with the answer or the error.
 * debugHttpRequest checks the URL and the proxy, then starts a Fetch, which sends directly or
 * through the proxy and may go from the first to the second once. The callbacks of the pending
 * work keep a Fetch alive, while live_ lists the running ones so that stopAll can end them. A
 * started fetch ends either in finish(), which calls back, or in stop(), which does not.
 */
#include "dashboard/DebugHttpFetch.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "logging/RequestErrors.hpp"
#include "logging/TextBytes.hpp"
#include "net/ProxyTunnel.hpp"

namespace qv::dashboard {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// The request a fetch sends: GET of the URL's path, without its query.
std::optional<net::HttpRequest> fetchRequestFor(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  // Text such as "http:abc" parses but has no host part; it is refused here and ends as InvalidUrl
  // in debugHttpRequest.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  net::HttpRequest req;
  req.method = "GET";
  const bool secure = url.starts_with("https");
  req.target.scheme = secure ? net::Scheme::Https : net::Scheme::Http;
  req.target.host = parsed->host_address();
  req.target.port =
      parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (secure ? "443" : "80");
  if (!net::isValidTargetHost(req.target.host) || !net::isValidTargetPort(req.target.port)) return std::nullopt;
  req.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  const bool v6 = req.target.host.find(':') != std::string::npos;
  req.target.url = std::string(secure ? "https://" : "http://") + (v6 ? "[" + req.target.host + "]" : req.target.host) +
                   ":" + req.target.port + req.path;
  return req;
}

long long fetchMillisSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

// One fetch. Its life: trying directly (with the proxy as fallback when one
// is installed), or through the proxy, then finished. Stopping finishes it
// without calling back.
class DebugHttpFetch::Fetch : public std::enable_shared_from_this<Fetch> {
 public:
  enum class State { Direct, ThroughProxy, Finished };

  Fetch(DebugHttpFetch& owner, net::HttpRequest request, DebugRecord record, Done done)
      : owner_(owner),
        request_(std::move(request)),
        record_(std::move(record)),
        done_(std::move(done)),
        deadline_(owner.io_) {}

  // Needs the object to be owned by a shared_ptr already, because the callbacks hold
  // shared_from_this(). The one deadline spans both attempts; a fallback gets no new time.
  void start(bool throughProxy, bool proxyAvailable, Deadline deadline) {
    proxyAvailable_ = proxyAvailable;
    deadline_.expires_at(deadline);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ == State::Finished) return;
      // Set before the cancel, so that the failure it causes is recorded as a time-out and does
      // not start the proxy attempt.
      self->expired_ = true;
      self->cancel_.emit(asio::cancellation_type::all);
    });
    send(throughProxy ? State::ThroughProxy : State::Direct);
  }

  void stop() {
    if (state_ == State::Finished) return;
    // Set first: the cancelled request's answer then finds Finished and returns without touching
    // the owner, which may be gone by then.
    state_ = State::Finished;
    deadline_.cancel();
    cancel_.emit(asio::cancellation_type::all);
  }

 private:
  void send(State next) {
    state_ = next;
    // A copy, since a fallback sends the request again and error texts need its target.
    net::HttpRequest req = request_;
    req.bodyLimit = owner_.options_.bodyLimit;
    req.cancel = cancel_.slot();
    const bool direct = next == State::Direct;
    // With a proxy to fall back on, a silent direct way is given up early.
    if (direct && proxyAvailable_) req.inactivityTimeout = owner_.options_.directIdleLimit;
    const net::StreamOpener opener = [&routes = owner_.routes_, direct](
                                         asio::any_io_executor ex, const net::StreamTarget& target,
                                         asio::cancellation_slot slot, net::OpenHandler done) {
      if (direct) return routes.openDirect(ex, target, slot, std::move(done));
      routes.openRouted(ex, target, slot, std::move(done));
    };
    // Restarted per attempt, so time_taken leaves out a failed direct try.
    sentAt_ = steady_clock::now();
    net::sendHttpRequest(
        owner_.io_.get_executor(), owner_.routes_.tlsContext(req.target.scheme), opener, std::move(req),
        [self = shared_from_this()](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
          self->onAnswer(std::move(failure), std::move(response));
        });
  }

  void onAnswer(std::optional<net::HttpFailure> failure, net::HttpResponse response) {
    if (state_ == State::Finished) return;
    if (failure && state_ == State::Direct && proxyAvailable_ && !expired_) {
      // The direct way failed or stayed silent: once more through the proxy.
      record_["resolver"] = DEBUG_RESOLVERS.PROXY;
      return send(State::ThroughProxy);
    }
    record_["time_taken"] = fetchMillisSince(sentAt_);
    if (failure) {
      // Asked first, because the deadline's cancel also arrives as a failure with an error code of
      // its own.
      if (expired_) {
        setDebugError(record_, debugerrors::FetchTimedOut);
      } else if (failure->ec == boost::beast::http::error::body_limit) {
        setDebugError(record_, std::string(debugerrors::ResponseTooLarge.code),
                      std::string(debugerrors::ResponseTooLarge.message) + " (" +
                          std::to_string(owner_.options_.bodyLimit) + " bytes)");
      } else {
        const ConnectionError error = ConnectionError::from(*failure, request_.target);
        setDebugError(record_, error.code(), QvUtils::utf8Text(error.message()));
      }
    } else {
      record_["response_headers"] = responseHeaderRecord(response.headers);
      record_["response_http_status"] = response.status;
      record_["response"] = QvUtils::utf8Text(response.body);
    }
    finish();
  }

  void finish() {
    state_ = State::Finished;
    deadline_.cancel();
    // Moved to locals and called last: the callback may start another fetch or destroy the owner,
    // so no member is used after it.
    auto done = std::move(done_);
    auto record = std::move(record_);
    owner_.live_.erase(shared_from_this());
    if (done) done(std::move(record));
  }

  DebugHttpFetch& owner_;
  net::HttpRequest request_;
  DebugRecord record_;
  Done done_;
  asio::steady_timer deadline_;
  asio::cancellation_signal cancel_;
  State state_ = State::Direct;
  bool proxyAvailable_ = false;
  bool expired_ = false;
  steady_clock::time_point sentAt_;
};

DebugHttpFetch::DebugHttpFetch(asio::io_context& io, DebugFetchOptions options, DebugFetchRoutes& routes)
    : io_(io), options_(options), routes_(routes) {}

DebugHttpFetch::~DebugHttpFetch() { stopAll(); }

void DebugHttpFetch::debugHttpRequest(const std::string& url, bool forceProxy, DebugRecord record, Deadline deadline,
                                      Done done) {
  const std::string full = withHttpScheme(url);
  // Refusals before a fetch starts report the proxy as resolver; a direct start overwrites it
  // below.
  record["resolver"] = DEBUG_RESOLVERS.PROXY;
  auto request = fetchRequestFor(full);
  // Posted rather than called, so done does not run inside debugHttpRequest. It moves done out, so
  // it may be called once, and each use returns.
  auto completeNow = [this, &done](DebugRecord r) {
    asio::post(io_, [done = std::move(done), r = std::move(r)]() mutable {
      if (done) done(std::move(r));
    });
  };
  if (!request) {
    setDebugError(record, debugerrors::InvalidUrl);
    return completeNow(std::move(record));
  }
  const bool proxyAvailable = routes_.proxyInstalled(request->target.scheme);
  if (forceProxy && !proxyAvailable) {
    setDebugError(record, debugerrors::ProxyNotAvailable);
    return completeNow(std::move(record));
  }
  if (!forceProxy) record["resolver"] = DEBUG_RESOLVERS.BINARY;
  auto fetch = std::make_shared<Fetch>(*this, std::move(*request), std::move(record), std::move(done));
  live_.insert(fetch);
  fetch->start(forceProxy, proxyAvailable, deadline);
}

void DebugHttpFetch::stopAll() {
  // Taken out first, so the loop is unaffected if stopping changes live_; a moved-from container
  // has unspecified content, hence the clear.
  auto fetches = std::move(live_);
  live_.clear();
  for (const auto& f : fetches) f->stop();
}

}  // namespace qv::dashboard
