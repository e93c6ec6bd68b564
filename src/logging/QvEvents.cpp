/*
 * Builds events and log shipments from the run's records and sends them over HTTP, printing send
 * errors at debug level. getLoggingTrace() collects the common fields; buildEvent() and
 * logShipmentUrl() wrap that trace and mask secrets in it. pushToTavix() posts the event, while
 * postLogsToMurlox() sends the record as a GET query or falls back to an event. Posts and
 * shipments pass through tracked(), whose counter whenSettled() waits on. The callbacks capture
 * this object, so it must outlive the requests it started.
 */
#include "logging/QvEvents.hpp"

#include <boost/asio/post.hpp>
#include <cctype>
#include <cmath>
#include <memory>

#include "logging/EventSecrets.hpp"
#include "logging/IsoTime.hpp"
#include "logging/LogTrace.hpp"
#include "logging/QvLogger.hpp"
#include "logging/QvRequests.hpp"
#include "logging/SecretText.hpp"
#include "logging/ServiceAddress.hpp"
#include "logging/UrlObject.hpp"
#include "net/JsonText.hpp"
#include "platform/HostInfo.hpp"
#include "records/DetectedProxySettings.hpp"
#include "records/RunIdentity.hpp"

namespace qv {

namespace {

using nlohmann::ordered_json;

long long epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A ping time of the loop's steady clock as epoch milliseconds; null when unset.
ordered_json pingTime(const std::optional<std::chrono::steady_clock::time_point>& t,
                      std::chrono::system_clock::time_point now) {
  if (!t) return nullptr;
  // A steady clock has no fixed relation to calendar time, so the ping's age is taken on that
  // clock and subtracted from `now`. A ping 4 s old with `now` at 1000000 ms gives 996000.
  const auto age = std::chrono::steady_clock::now() - *t;
  return epochMs(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
}

// Follows JavaScript's idea of a true value: null, false, 0, NaN and the empty text count as
// false, while objects and arrays count as true even when empty.
bool truthy(const ordered_json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double d = v.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// A text is returned without JSON quotes; any other value becomes its JSON text.
std::string textOf(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : net::jsonText(v); }

// The runtime's version without its leading "v".
ordered_json browserVersionOf(const RunIdentity& g) {
  if (!g.browserVersion) return nullptr;
  const std::string& v = *g.browserVersion;
  return v.starts_with("v") ? v.substr(1) : v;
}

// A value percent-encoded as one component of a query: everything but
// letters, digits and - _ . ! ~ * ' ( ) is written as %XX of its UTF-8 bytes.
std::string encodeURIComponent(std::string_view text) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be invalid for isalnum() and would give a
  // negative index into HEX. The two UTF-8 bytes C3 A9 of an accented e become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

QvEvents::QvEvents(boost::asio::io_context& io, EventRecords records, QvLogger& log, QvRequests& requests,
                   const EventSecrets& secrets)
    : io_(io), r_(records), log_(log), requests_(requests), secrets_(secrets) {}

// Counts the request at once, before it is started. Copies of the returned function share `slot`
// and `pending`, so whichever copy is called first does the work and later calls do nothing.
std::function<void()> QvEvents::tracked(std::function<void()> done) {
  ++inFlight_;
  auto slot = std::make_shared<std::function<void()>>(std::move(done));
  auto pending = std::make_shared<bool>(true);
  return [this, slot, pending] {
    if (!*pending) return;
    *pending = false;
    // Moved out before the call, so that what the callback captured is released when this run
    // ends, even if copies of the wrapper live on.
    auto f = std::move(*slot);
    *slot = nullptr;
    // Runs before settled(): a post that the callback starts is counted before this one is taken
    // off, so waiters are not called between the two.
    if (f) f();
    settled();
  };
}

void QvEvents::settled() {
  if (inFlight_ > 0) --inFlight_;
  if (inFlight_ > 0 || settledWaiters_.empty()) return;
  // The list is emptied before the waiters run, because a waiter may call whenSettled() or start a
  // post and so change settledWaiters_ during the loop.
  auto waiters = std::move(settledWaiters_);
  settledWaiters_.clear();
  for (auto& w : waiters) w();
}

void QvEvents::whenSettled(std::function<void()> done) {
  if (!done) return;
  if (inFlight_ > 0) {
    settledWaiters_.push_back(std::move(done));
    return;
  }
  boost::asio::post(io_, std::move(done));
}

// The texts to mask: those EventSecrets knows, plus the user and password of a discovered proxy.
// Asked for anew at each use, so credentials found later are covered too.
std::vector<std::string> QvEvents::secrets() const {
  auto out = secrets_.secrets();
  if (auto found = discoveredProxyCredentials()) {
    for (const auto* v : {&found->user, &found->password})
      if (!v->empty()) out.push_back(*v);
  }
  return out;
}

// Apart from the command line, which goes through EventSecrets, the result still holds its values
// unmasked. A caller that sends it must mask it first, as buildEvent() and logShipmentUrl() do.
ordered_json QvEvents::getLoggingTrace(const ordered_json& payload) const {
  const auto now = clock();
  std::vector<std::string> cmdLine = r_.cmd.cmdLineArray;
  if (cmdLine.empty()) {
    // Before the arguments are processed: the process's own.
    cmdLine.push_back(r_.process.executablePath);
    cmdLine.insert(cmdLine.end(), r_.process.args.begin(), r_.process.args.end());
  }

  ordered_json trace;
  trace["time"] = epochMs(now);
  trace["timeZoneOffSetGMT"] = timeZoneOffsetMinutes(now);
  trace["browserName"] = r_.identity.browserName;
  trace["browserVersion"] = browserVersionOf(r_.identity);
  trace["appVersion"] = r_.env.versionText();
  trace["semanticBinaryVersion"] = r_.identity.semanticBinaryVersion.value_or(r_.env.semanticBinaryVersion);
  trace["runningBinaryParentId"] =
      r_.identity.runningBinaryParentId ? ordered_json(*r_.identity.runningBinaryParentId) : nullptr;
  // Both pings are converted with the same `now` that fills "time", so the three values can be
  // compared with each other.
  trace["lastPingSentTime"] = pingTime(r_.tunnelFacts.lastPingSentTime, now);
  trace["lastReceivedPong"] = pingTime(r_.tunnelFacts.lastReceivedPong, now);
  trace["localTunnelInfoId"] = r_.facts.ltiId;
  trace["cmdLineArgs"] = secrets_.reportedCommandLine(cmdLine, r_.facts.globalSettingsApplied);
  // Copied last so that the payload wins. A replaced field keeps its place in the order, and new
  // ones go to the end.
  if (payload.is_object())
    for (const auto& [key, value] : payload.items()) trace[key] = value;
  return toPlainJson(trace);
}

ordered_json QvEvents::buildEvent(ordered_json& payload) const {
  // A payload that is no object, such as null, is dropped here and ends up as a "binary_startup"
  // event. The additions below are written into the caller's payload.
  if (!payload.is_object()) payload = ordered_json::object();
  payload["localIPs"] = platform::getLocalIPAddresses();
  payload["systemParams"] = platform::getSystemParams();
  payload["autoProxyDetails"] = ordered_json::parse(net::jsonText(getProxySettingsFromEnv(false)));

  ordered_json data = getLoggingTrace(payload);
  // Set after the trace was merged, so payload fields named "product" or "team" cannot replace
  // these.
  data["product"] = "local";
  data["team"] = "local";
  auto name = payload.find("event_name");
  // A name that is missing, null or empty becomes "binary_startup".
  data["event_name"] = name != payload.end() && truthy(*name) ? toPlainJson(*name) : ordered_json("binary_startup");

  ordered_json event;
  event["data"] = std::move(data);
  event["event_type"] = "web_events";
  // Done on the finished event, so that payload fields and the proxy details are covered as well
  // as the trace.
  maskSecretsInJson(event, secrets());
  return event;
}

void QvEvents::pushToTavix(ordered_json payload, std::function<void()> done) {
  ordered_json event;
  try {
    event = buildEvent(payload);
  } catch (const std::exception& e) {
    log_.debug("Event not sent:", e.what());
    // Posted rather than called, to keep the promise that `done` never runs before this returns;
    // tracked() makes whenSettled() wait for it.
    boost::asio::post(io_, tracked(std::move(done)));
    return;
  }
  const std::string name = textOf(event["data"]["event_name"]);
  postEventRecord(event, name, std::move(done));
}

void QvEvents::postEventRecord(const ordered_json& event, const std::string& name, std::function<void()> done) {
  auto finish = tracked(std::move(done));
  try {
    // The scheme follows the service's host in repeaterConfig, while the event itself goes to
    // settings.eventHost.
    const bool secure = xhrProtocol(r_.repeaterConfig.qvHost) == "https://";
    requests_.sendRequestWithVanillaFallback(secure, eventPostOptions(r_.settings.eventHost, postTimeout), event,
                                             [this, finish, name](AnswerOutcome outcome) {
                                               if (!outcome.ok()) {
                                                 log_.debug("Event " + name + " not sent:", outcome.error->message());
                                               } else if (outcome.value->statusCode == 404) {
                                                 log_.debug("Event " + name + " answered with status 404");
                                               }
                                               finish();
                                             });
  } catch (const std::exception& e) {
    log_.debug("Event not sent:", e.what());
    // If the exception came after the request had taken its copy of `finish`, both may be called;
    // the shared flag in tracked() lets only one count.
    boost::asio::post(io_, finish);
  }
}

std::string QvEvents::logShipmentUrl(const ordered_json& record, const std::string& type,
                                     const std::optional<std::string>& kind, bool ual) const {
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("user", r_.facts.userId ? textOf(*r_.facts.userId) : "undefined");
  if (record.is_object()) {
    // These two fields are added only when they hold a true value, so an empty "error" leaves no
    // parameter behind. They also stay in json_data.
    for (const char* field : {"error", "device"}) {
      auto it = record.find(field);
      if (it != record.end() && truthy(*it)) query.emplace_back(field, textOf(*it));
    }
  }
  query.emplace_back("user_browser", r_.identity.browserName);
  const auto version = browserVersionOf(r_.identity);
  query.emplace_back("user_browser_version", version.is_string() ? version.get<std::string>() : "undefined");
  query.emplace_back("user_os", r_.identity.osName.value_or("undefined"));
  query.emplace_back("type", type);
  query.emplace_back("app", "local_extension");
  query.emplace_back("app_timestamp", isoTimestamp(clock()));
  if (kind) query.emplace_back("kind", *kind);
  if (ual) query.emplace_back("ual", "true");
  const auto hidden = secrets();
  ordered_json trace = getLoggingTrace(record);
  maskSecretsInJson(trace, hidden);
  // With the replace handler, dump() writes U+FFFD for invalid UTF-8 instead of throwing.
  query.emplace_back("json_data", trace.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  std::string url = xhrProtocol(r_.repeaterConfig.qvHost) + r_.facts.weximLogUrl.value_or("") + "?";
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) url += '&';
    // Masking comes before encoding: a secret containing "@" would appear as "%40" afterwards and
    // no longer match its plain text. The parameter names are fixed words that need no encoding.
    url += query[i].first + "=" + encodeURIComponent(maskSecretsInText(query[i].second, hidden));
  }
  return url;
}

void QvEvents::postLogsToMurlox(ordered_json record, std::string type, std::optional<std::string> kind, bool ual,
                                std::function<void()> done) {
  if (!r_.facts.weximLogUrl || r_.facts.weximLogUrl->empty()) {
    // Until the service names its log endpoint, events are the only channel.
    pushToTavix(std::move(record), std::move(done));
    return;
  }
  auto finish = tracked(std::move(done));
  try {
    // An exception while the address is built or parsed ends in the handler below, so `done` is
    // still called.
    const auto url = QvUtils::getURLObject(logShipmentUrl(record, type, kind, ual));
    const bool secure = url.scheme_id() == boost::urls::scheme::https;
    net::HttpRequest req;
    req.method = "GET";
    req.target.scheme = secure ? net::Scheme::Https : net::Scheme::Http;
    req.target.host = url.host_address();
    // Without an explicit port the scheme decides: 443 for HTTPS, 80 for HTTP.
    req.target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (secure ? "443" : "80");
    req.target.url = std::string(url.buffer());
    // The encoded forms keep the escapes made by logShipmentUrl(); decoded, an "&" inside a value
    // would split the query.
    req.path = (url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path())) + "?" +
               std::string(url.encoded_query());
    // Plain-HTTP shipments go straight to their host; HTTPS ones take the
    // process's route (through the proxy when one is set up).
    net::StreamOpener opener = secure ? requests_.openStream : requests_.vanillaOpenStream;
    // An opener that was not set falls back to a direct connection.
    if (!opener) opener = net::directStreamOpener();
    auto& tls = requests_.contextFor(req.target.scheme);
    net::sendHttpRequest(io_.get_executor(), tls, opener, std::move(req),
                         [this, finish](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
                           if (failure) {
                             log_.debug("onXhrError");
                           } else if (response.status == 404) {
                             log_.debug("Log record answered with status 404");
                           }
                           finish();
                         });
  } catch (const std::exception& e) {
    log_.debug("onXhrError", e.what());
    boost::asio::post(io_, finish);
  }
}

// The check itself is not counted by tracked(), so whenSettled() does not wait for it; only the
// event it may post is counted.
void QvEvents::pingPollingServer(unsigned short port) {
  net::HttpRequest req;
  req.method = "GET";
  req.target = {"127.0.0.1", std::to_string(port), net::Scheme::Http,
                "http://127.0.0.1:" + std::to_string(port) + "/check"};
  req.path = "/check";
  req.inactivityTimeout = pollingTimeout;
  // The control interface is on this machine: never through a proxy.
  net::StreamOpener opener = requests_.vanillaOpenStream ? requests_.vanillaOpenStream : net::directStreamOpener();
  net::sendHttpRequest(io_.get_executor(), requests_.contextFor(net::Scheme::Http), opener, std::move(req),
                       [this](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
                         if (failure && failure->timedOut) return;
                         // A failure has no HTTP status and is reported as 0, so a refused
                         // connection reads "failed with status 0".
                         const unsigned status = failure ? 0 : response.status;
                         if (status == 200) return;
                         ordered_json event;
                         event["event_name"] = "binary_polling_inaccessible";
                         event["message"] = "Ping to polling server failed with status " + std::to_string(status);
                         pushToTavix(std::move(event));
                       });
}

}  // namespace qv
