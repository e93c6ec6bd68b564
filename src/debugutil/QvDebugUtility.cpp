/*
 * Decides which connectivity probes run, in which order and with which texts, and collects their
 * records. The send and connect methods build a probe description and hand it to probes_, which
 * calls back with the records made. The debug methods line such calls up as steps for runInOrder,
 * where each step starts once the one before has called back. saving() wraps the callbacks of the
 * single probes, so that every record lands in result_ before it travels on. The callbacks capture
 * this, so the object must live until the last one has run.
 */
#include "debugutil/QvDebugUtility.hpp"

#include <boost/asio/post.hpp>
#include <memory>

#include "logging/TextBytes.hpp"
#include "net/UrlText.hpp"

namespace qv {

namespace {

// The proxy as the probes reach it; nothing for a PAC record.
std::optional<ProbeProxy> probeProxy(const ProxyRecord& record) {
  if (record.type == ProxyRecord::Type::PacFile) return std::nullopt;
  ProbeProxy proxy;
  std::string host = record.host;
  // The endpoint holds IPv6 without brackets: "[::1]" becomes "::1", and hostPortText puts the
  // brackets back where a text needs them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  proxy.endpoint = {std::move(host), net::jsonValueText(record.port)};
  // Credentials need both parts; with a user name alone the probe goes out without any.
  if (record.username && record.password) proxy.credentials = *record.username + ":" + *record.password;
  return proxy;
}

// How the texts name the proxy: its host and port, never its credentials.
std::string proxyText(const ProbeProxy& proxy) { return hostPortText(proxy.endpoint); }

// The Host header of a request to `endpoint`: the port only when it is not
// the scheme's own.
std::string hostHeader(const ProbeEndpoint& endpoint, const std::string& defaultPort) {
  // For an http: request, port 80 gives just the host name, while port 8080 gives the name
  // followed by ":8080".
  return net::hostForUrl(endpoint.host) + (endpoint.port == defaultPort ? "" : ":" + endpoint.port);
}

const char* defaultPortOf(const std::string& protocol) { return protocol == "https:" ? "443" : "80"; }

// A URL the probes cannot send to: no address, or a scheme other than
// http: and https:.
std::optional<ProbeFailure> unusableUrl(const std::optional<UrlOptions>& url) {
  // This case comes first because the checks below read the parsed URL.
  if (!url) return ProbeFailure(DebugErrc::invalidUrl, "Invalid URL");
  if (url->protocol == "http:" || url->protocol == "https:") return std::nullopt;
  ProbeFailure f{DebugErrc::invalidProtocol};
  f.reason = "Protocol \"" + QvUtils::utf8Text(url->protocol) + "\" not supported. Expected \"http:\"";
  return f;
}

// One run of steps, held by a shared_ptr in the callback of the step under way, so it lives
// exactly as long as the run needs it.
struct Sequence {
  std::vector<std::function<void(ProbeDeadline, QvDebugUtility::Done)>> steps;
  size_t next = 0;
  ProbeDeadline deadline;
  DebugRecords records;
  QvDebugUtility::Done done;
};

// Starts the next step, or hands all gathered records to done when none is left. Each step must
// call back exactly once: without the call the run stops there, and a second call would start a
// further step too early.
void advance(const std::shared_ptr<Sequence>& s) {
  if (s->next == s->steps.size()) {
    // Taken out of the shared state before the call, so that done and what it captured are
    // released when this function returns.
    auto done = std::move(s->done);
    if (done) done(std::move(s->records));
    return;
  }
  // The index moves on before the step is called, since the step's callback enters advance() again
  // and must find the following step. The reference stays valid because the list does not change
  // once the run has begun.
  auto& step = s->steps[s->next++];
  step(s->deadline, [s](DebugRecords made) {
    // Records are appended in step order; a step that made none adds nothing and the run goes on.
    for (auto& r : made) s->records.push_back(std::move(r));
    advance(s);
  });
}

}  // namespace

QvDebugUtility::QvDebugUtility(boost::asio::io_context& io, DebugUtilityRecords records, QvLogger& log,
                               net::TlsClientSettings& tls)
    : io_(io),
      records_(records),
      report_(log),
      probes_(io, std::chrono::milliseconds(records.settings.debugRequestTimeoutMs), report_, tls) {}

// Drops the records of an earlier run, so numbering begins at "0" again, and rebuilds the service
// probes from the current settings.
void QvDebugUtility::init() {
  result_ = nlohmann::ordered_json::object();
  requestParams_ = makeRequestParams(records_.repeaterConfig.qvHost, records_.settings.webHost);
}

// Built on first use, so a single probe can be sent without start() having called init().
const RequestParams& QvDebugUtility::requestParams() {
  if (!requestParams_) requestParams_ = makeRequestParams(records_.repeaterConfig.qvHost, records_.settings.webHost);
  return *requestParams_;
}

nlohmann::ordered_json QvDebugUtility::resultValues() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < result_.size(); ++i) {
    // Looked up by number, which keeps the order of saving; sorting the keys as text would put
    // "10" before "2".
    auto it = result_.find(std::to_string(i));
    if (it != result_.end()) list.push_back(*it);
  }
  return list;
}

void QvDebugUtility::saveResult(nlohmann::ordered_json record) {
  // The key is the number of records so far: the first is saved under "0", the third under "2".
  // This holds as long as no record is removed singly.
  result_[std::to_string(result_.size())] = std::move(record);
}

// Stores a copy of each record first and passes the records on afterwards, so done already finds
// them in resultValues().
QvDebugUtility::Done QvDebugUtility::saving(Done done) {
  return [this, done = std::move(done)](DebugRecords made) {
    for (const auto& r : made) saveResult(r);
    if (done) done(std::move(made));
  };
}

void QvDebugUtility::finishEmpty(Done done) {
  // Posted rather than called here, so done does not run before the caller has returned, just as
  // with a probe that has to wait for the network.
  boost::asio::post(io_, [done = std::move(done)] {
    if (done) done({});
  });
}

// All steps get the same deadline, a fixed moment: a slow step leaves less time for those after
// it. An empty list still calls done, by way of finishEmpty.
void QvDebugUtility::runInOrder(std::vector<Step> steps, ProbeDeadline deadline, Done done) {
  if (steps.empty()) return finishEmpty(std::move(done));
  auto s = std::make_shared<Sequence>();
  s->steps = std::move(steps);
  s->deadline = deadline;
  s->done = std::move(done);
  advance(s);
}

// The proxy for the user's URL: a local proxy wins over the general one, and the general one
// counts only when it is given as host and port, not as a PAC file.
std::optional<ProxyRecord> QvDebugUtility::urlProxy() const {
  const auto& cc = records_.commandConfigs;
  if (cc.localProxy) return cc.localProxy;
  if (cc.proxy && cc.proxy->type == ProxyRecord::Type::HostPort) return cc.proxy;
  return std::nullopt;
}

void QvDebugUtility::start(std::function<void()> done) {
  init();
  const std::string url = records_.commandConfigs.debugURL.value_or("");
  // Masked, because the URL may carry a user name and password that must not show in the console.
  report_.printStart(maskUrlCredentials(url));
  std::vector<Step> steps;
  steps.push_back([this](ProbeDeadline d, Done next) { debugConnectivityToQVWithoutProxy(d, std::move(next)); });
  const auto& proxy = records_.commandConfigs.proxy;
  // A proxy given by a PAC file has no single address to probe, so this step is left out for it.
  if (proxy && proxy->type == ProxyRecord::Type::HostPort) {
    steps.push_back(
        [this](ProbeDeadline d, Done next) { debugConnectivityToQVWithProxy(std::nullopt, d, std::move(next)); });
  }
  steps.push_back([this, url](ProbeDeadline d, Done next) { debugConnectivityToUserURL(url, d, std::move(next)); });
  // No deadline for the whole run, so each probe is bounded by its own limits. The records are
  // ignored here because saving() has already stored them.
  runInOrder(std::move(steps), std::nullopt, [this, done = std::move(done)](DebugRecords) {
    report_.printEnd();
    if (done) done();
  });
}

void QvDebugUtility::sendHTTPRequestToQV(ProbeDeadline deadline, Done done) {
  const auto& p = requestParams().http;
  // Without a proxy, the endpoint to dial and the endpoint meant are the same, and the request
  // target is the path alone.
  PlainProbe probe{false, p.endpoint, p.endpoint, p.path, hostHeader(p.endpoint, "80"), std::nullopt};
  probes_.plain({p.info, p.description}, std::move(probe), deadline, saving(std::move(done)));
}

void QvDebugUtility::sendHTTPSRequestToQV(ProbeDeadline deadline, Done done) {
  const auto& p = requestParams().https;
  PlainProbe probe{true, p.endpoint, p.endpoint, p.path, hostHeader(p.endpoint, "443"), std::nullopt};
  probes_.plain({p.info, p.description}, std::move(probe), deadline, saving(std::move(done)));
}

void QvDebugUtility::sendHTTPRequestToQVWithProxy(const ProxyRecord& record, ProbeDeadline deadline, Done done) {
  auto proxy = probeProxy(record);
  if (!proxy) return finishEmpty(std::move(done));
  const auto& p = requestParams().proxyHttp;
  const std::string target = hostPortText(p.endpoint);
  // Here the two endpoints differ: the proxy is dialled, the service is meant. A proxy needs the
  // whole address as request target, and both it and the Host text name the port even when it is
  // 80.
  PlainProbe probe{false, proxy->endpoint, p.endpoint, "http://" + target + p.path, target, proxy->credentials};
  probes_.plain({p.info, p.description + " via " + proxyText(*proxy)}, std::move(probe), deadline,
                saving(std::move(done)));
}

void QvDebugUtility::sendHTTPSRequestToQVWithProxy(const ProxyRecord& record, ProbeDeadline deadline, Done done) {
  auto proxy = probeProxy(record);
  if (!proxy) return finishEmpty(std::move(done));
  const auto& p = requestParams().proxyHttps;
  // The path stays a bare path here, unlike in the plain proxy request: the proxy gets only the
  // endpoint to reach, and the request itself travels inside the tunnel.
  probes_.connectAndTls({p.info, p.description + " via " + proxyText(*proxy)}, {*proxy, p.endpoint, p.path}, deadline,
                        saving(std::move(done)));
}

void QvDebugUtility::sendHTTPRequestToProxyViaTCPConnectMethod(const ProxyRecord& record, ProbeDeadline deadline,
                                                               Done done) {
  auto proxy = probeProxy(record);
  if (!proxy) return finishEmpty(std::move(done));
  // Takes the proxied http: probe, so it asks for the same endpoint and path as the plain proxy
  // request, and the results can be compared.
  const auto& p = requestParams().proxyHttp;
  const std::string mode = " - mode: TCP connect";
  probes_.tcpConnect({p.info + mode, p.description + " via " + proxyText(*proxy) + mode}, {*proxy, p.endpoint, p.path},
                     deadline, saving(std::move(done)));
}

void QvDebugUtility::sendHTTPRequestToProxyViaDirectSocketWriteMethod(const ProxyRecord& record, ProbeDeadline deadline,
                                                                      Done done) {
  auto proxy = probeProxy(record);
  if (!proxy) return finishEmpty(std::move(done));
  const auto& p = requestParams().proxyHttp;
  // Added to both texts, which otherwise equal those of the TCP connect probe.
  const std::string mode = " - mode: direct socket write";
  probes_.directWrite({p.info + mode, p.description + " via " + proxyText(*proxy) + mode}, {*proxy, p.endpoint, p.path},
                      deadline, saving(std::move(done)));
}

void QvDebugUtility::debugConnectivityToQVWithoutProxy(ProbeDeadline deadline, Done done) {
  runInOrder({[this](ProbeDeadline d, Done next) { sendHTTPRequestToQV(d, std::move(next)); },
              [this](ProbeDeadline d, Done next) { sendHTTPSRequestToQV(d, std::move(next)); }},
             deadline, std::move(done));
}

void QvDebugUtility::debugConnectivityToQVWithProxy(const std::optional<ProxyRecord>& given, ProbeDeadline deadline,
                                                    Done done) {
  // A record passed in takes the place of the configured proxy; it is not added to it.
  std::optional<ProxyRecord> record = given ? given : records_.commandConfigs.proxy;
  if (!record || !probeProxy(*record)) {
    // No usable proxy is no failure: done gets an empty list and nothing is saved or printed.
    runInOrder({}, deadline, std::move(done));
    return;
  }
  // Each step captures its own copy, since the steps run after this function and its parameters
  // are gone.
  const ProxyRecord r = *record;
  runInOrder(
      {[this, r](ProbeDeadline d, Done next) { sendHTTPRequestToQVWithProxy(r, d, std::move(next)); },
       [this, r](ProbeDeadline d, Done next) { sendHTTPSRequestToQVWithProxy(r, d, std::move(next)); },
       [this, r](ProbeDeadline d, Done next) { sendHTTPRequestToProxyViaTCPConnectMethod(r, d, std::move(next)); },
       [this, r](ProbeDeadline d, Done next) {
         sendHTTPRequestToProxyViaDirectSocketWriteMethod(r, d, std::move(next));
       }},
      deadline, std::move(done));
}

void QvDebugUtility::connectToUserURL(const std::string& url, ProbeDeadline deadline, Done done) {
  const ProbeTexts texts{"Connecting to debugURL - without proxy", "Accessing " + maskUrlCredentials(url)};
  const auto parts = urlParserAndReturnOption(url);
  // An unusable URL still yields a saved record under the usual texts, so the results show why
  // nothing was sent. Past this point parts holds a value and its scheme is http: or https:.
  if (auto unusable = unusableUrl(parts)) {
    probes_.failed(texts, *unusable, saving(std::move(done)));
    return;
  }
  const char* defaultPort = defaultPortOf(parts->protocol);
  // A port in the URL wins over the scheme's: https: with ":8443" dials 8443, without a port 443.
  const ProbeEndpoint endpoint{parts->hostname, parts->port.empty() ? defaultPort : parts->port};
  PlainProbe probe{parts->protocol == "https:",       endpoint,    endpoint, parts->path,
                   hostHeader(endpoint, defaultPort), std::nullopt};
  probes_.plain(texts, std::move(probe), deadline, saving(std::move(done)));
}

void QvDebugUtility::connectToUserURLWithProxy(const std::string& url, const std::optional<ProxyRecord>& given,
                                               ProbeDeadline deadline, Done done) {
  // Callers may name a proxy; otherwise it is chosen just as in debugConnectivityToUserURL, which
  // passes none.
  const std::optional<ProxyRecord> record = given ? given : urlProxy();
  const auto proxy = record ? probeProxy(*record) : std::nullopt;
  if (!proxy) {
    runInOrder({}, deadline, std::move(done));
    return;
  }
  // A proxy was found above only from a record, so record holds a value here.
  const bool local = record->type == ProxyRecord::Type::LocalProxy;
  const ProbeTexts texts{local ? "Connecting to debugURL - via localProxyHost, localProxyPort"
                               : "Connecting to debugURL - via proxyHost, proxyPort",
                         "Accessing " + maskUrlCredentials(url) + " via " + proxyText(*proxy)};
  const auto parts = urlParserAndReturnOption(url);
  if (!parts) {
    // With no parsed parts unusableUrl always returns a failure, so the dereference holds.
    probes_.failed(texts, *unusableUrl(parts), saving(std::move(done)));
    return;
  }
  // Plain HTTP goes to the proxy as an ordinary request; the code below asks for a tunnel with TLS
  // inside it instead.
  if (parts->protocol == "http:") {
    const ProbeEndpoint endpoint{parts->hostname, parts->port.empty() ? "80" : parts->port};
    // The whole address as request target, without the user name and
    // password a URL may carry: those were never meant for the proxy.
    PlainProbe probe{false,       proxy->endpoint,   endpoint, parts->protocol + "//" + parts->host + parts->path,
                     parts->host, proxy->credentials};
    probes_.plain(texts, std::move(probe), deadline, saving(std::move(done)));
    return;
  }
  const ProbeEndpoint endpoint{parts->hostname, parts->port.empty() ? "443" : parts->port};
  probes_.connectAndTls(texts, {*proxy, endpoint, parts->path}, deadline, saving(std::move(done)));
}

// The number of steps depends on the proxy and the scheme: one without a usable proxy, two for an
// https: URL with one, and four for http:, where the two raw socket modes are added.
void QvDebugUtility::debugConnectivityToUserURL(const std::string& url, ProbeDeadline deadline, Done done) {
  std::vector<Step> steps;
  steps.push_back([this, url](ProbeDeadline d, Done next) { connectToUserURL(url, d, std::move(next)); });
  const auto record = urlProxy();
  const auto proxy = record ? probeProxy(*record) : std::nullopt;
  if (proxy) {
    steps.push_back(
        [this, url](ProbeDeadline d, Done next) { connectToUserURLWithProxy(url, std::nullopt, d, std::move(next)); });
    const auto parts = urlParserAndReturnOption(url);
    // Parsed here as well because the tunnel needs the host, port and path. A URL that does not
    // parse gets no raw modes, but the steps above still record the failure.
    if (parts && parts->protocol == "http:") {
      const bool local = record->type == ProxyRecord::Type::LocalProxy;
      const std::string info = local ? "Accessing debugURL via localProxyHost, localProxyPort"
                                     : "Accessing debugURL via proxyHost, proxyPort";
      const std::string description = "Accessing " + maskUrlCredentials(url) + " via " + proxyText(*proxy);
      const TunnelProbe tunnel{*proxy, {parts->hostname, parts->port.empty() ? "80" : parts->port}, parts->path};
      // These two steps call probes_ directly instead of a method of this class, so they must wrap
      // next in saving() themselves. The steps above leave that to the methods they call; wrapping
      // there too would store each record twice.
      steps.push_back([this, info, description, tunnel](ProbeDeadline d, Done next) {
        const std::string mode = " - mode: TCP connect";
        probes_.tcpConnect({info + mode, description + mode}, tunnel, d, saving(std::move(next)));
      });
      steps.push_back([this, info, description, tunnel](ProbeDeadline d, Done next) {
        const std::string mode = " - mode: direct socket write";
        probes_.directWrite({info + mode, description + mode}, tunnel, d, saving(std::move(next)));
      });
    }
  }
  runInOrder(std::move(steps), deadline, std::move(done));
}

}  // namespace qv
