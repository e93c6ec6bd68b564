/*
 * Sends the process's own HTTP requests through net::sendHttpRequest and hands each result to a
 * callback as an Outcome. request() checks method and address before anything is sent, then parses
 * the answer as JSON; the event posts go through attempt(), at most twice. The route is a
 * replaceable member read when a request goes out, and the TLS contexts are built at first use and
 * then shared by later requests. Callbacks of request() and of the fallback hold a bare this, so
 * the object must outlive its requests in flight.
 */
#include "logging/QvRequests.hpp"
#include "logging/ServiceAddress.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include "logging/QvLogger.hpp"
#include "logging/TextBytes.hpp"
#include "logging/UrlObject.hpp"
#include "net/JsonText.hpp"
#include "net/TlsClient.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

// A port left empty here is filled in by plainRequest(), which knows the scheme.
PlainRequestOptions eventPostOptions(std::string_view eventHost, std::chrono::milliseconds timeout) {
  const auto where = splitHostPort(eventHost);
  PlainRequestOptions options;
  options.method = "POST";
  options.host = where.host;
  options.port = where.port;
  options.path = "/send_event_internal";
  options.headers = {{"Content-Type", "text/json"}};
  options.timeout = timeout;
  return options;
}

namespace {

using nlohmann::ordered_json;

std::string upperCase(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answer headers by lower-case name; repeated headers are joined with ", ",
// except Set-Cookie, whose values stay apart in a list.
ordered_json headerRecord(const net::HeaderList& headers) {
  ordered_json record = ordered_json::object();
  for (const auto& [rawName, value] : headers) {
    std::string name = lowerCase(rawName);
    auto it = record.find(name);
    if (name == "set-cookie") {
      // ordered_json keeps its members in a vector, so this insertion can invalidate `it`; the
      // push below looks the name up again.
      if (it == record.end()) record[name] = ordered_json::array();
      record[name].push_back(value);
    } else if (it == record.end()) {
      record[name] = value;
    } else {
      *it = it->get<std::string>() + ", " + value;
    }
  }
  return record;
}

void setHeader(net::HeaderList& headers, const std::string& name, const std::string& value) {
  // Every spelling of the name is removed first, so a caller's own content-length cannot go out
  // beside the computed one.
  std::erase_if(headers, [&](const auto& h) { return boost::beast::iequals(h.first, name); });
  headers.emplace_back(name, value);
}

net::HttpRequest plainRequest(bool secure, const PlainRequestOptions& options) {
  net::HttpRequest req;
  req.method = upperCase(options.method);
  req.target.scheme = secure ? net::Scheme::Https : net::Scheme::Http;
  req.target.host = options.host;
  req.target.port = options.port.empty() ? (secure ? "443" : "80") : options.port;
  req.path = options.path.empty() ? "/" : options.path;
  bool v6 = options.host.find(':') != std::string::npos;
  req.target.url = std::string(secure ? "https://" : "http://") + (v6 ? "[" + options.host + "]" : options.host) + ":" +
                   req.target.port + req.path;
  req.headers = options.headers;
  req.inactivityTimeout = options.timeout;
  return req;
}

// Posts the failure to the io_context instead of calling back directly, so `done` never runs
// inside the caller's own call, whether a request fails at once or later.
template <class T, class E>
void postFailure(boost::asio::io_context& io, std::function<void(Outcome<T>)> done, E error) {
  boost::asio::post(io, [done = std::move(done), outcome = Outcome<T>::failure(std::move(error))] { done(outcome); });
}

}  // namespace

QvRequests::QvRequests(boost::asio::io_context& io, const AnalyticsTags& analytics, const CommandConfigs& configs,
                       QvLogger& log)
    : openStream(net::directStreamOpener()),
      vanillaOpenStream(net::directStreamOpener()),
      openTunnel(net::directStreamOpener()),
      io_(io),
      analytics_(analytics),
      configs_(configs),
      log_(log) {}

const std::shared_ptr<boost::asio::ssl::context>& QvRequests::sharedTlsContext() {
  if (!tls_) tls_ = net::makeTlsClientContext();
  return tls_;
}

boost::asio::ssl::context& QvRequests::contextFor(net::Scheme scheme) {
  if (scheme == net::Scheme::Https) return tlsContext();
  if (!plain_) plain_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  return *plain_;
}

void QvRequests::report(const char* subType, ordered_json fields) {
  if (!reportEvent) return;
  ordered_json event;
  event["event_name"] = "rails_request_http_error";
  event["sub_type"] = subType;
  // Merged last, so a key in `fields` would replace one set above; the callers pass only error,
  // metadata, message and bodyString.
  event.update(fields);
  reportEvent(std::move(event));
}

void QvRequests::request(std::string method, std::string_view address, RequestOptions options,
                         std::optional<std::string> body, ordered_json metadata,
                         std::function<void(RequestOutcome)> done) {
  method = upperCase(std::move(method));
  if (method != "GET" && method != "POST" && method != "HEAD") {
    return postFailure<RequestResult>(io_, std::move(done), BasicError("Invalid method: " + method));
  }
  boost::urls::url url;
  try {
    // A malformed address arrives as an exception and is turned into a failed outcome, so callers
    // have a single place to handle errors.
    url = QvUtils::getURLObject(address);
  } catch (const BasicError& e) {
    return postFailure<RequestResult>(io_, std::move(done), e);
  }
  // Plain HTTP only when the address says so: an https address is never
  // sent in the clear, and other schemes are not sent at all.
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return postFailure<RequestResult>(
        io_, std::move(done),
        BasicError("Protocol \"" + std::string(url.scheme()) + ":\" not supported. Expected \"http:\""));
  }
  const bool secure = scheme == boost::urls::scheme::https;

  net::HttpRequest req;
  req.method = method;
  req.target.scheme = secure ? net::Scheme::Https : net::Scheme::Http;
  // host_address() gives an IPv6 host without its brackets, the same bare form that plainRequest()
  // stores.
  req.target.host = url.host_address();
  // has_port() is also true for "host:" with nothing after the colon, hence the second test;
  // either way the scheme's default is used.
  req.target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (secure ? "443" : "80");
  req.target.url = std::string(url.buffer());
  // Kept without the query, because the parse failure message below quotes it: /a?b=1 is sent in
  // full, but the message names only /a.
  std::string path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  req.path = path + (url.has_query() ? "?" + std::string(url.encoded_query()) : "");
  if (options.headers) req.headers = std::move(*options.headers);
  req.inactivityTimeout = options.timeout;
  if (body) {
    // Comes after the caller's headers are taken over, since that replacement would drop it. The
    // length counts bytes, not characters.
    setHeader(req.headers, "Content-Length", std::to_string(body->size()));
    req.body = std::move(body);
  }
  // Turns null into {}, so results and errors carry an object even when nothing is added to it.
  if (metadata.is_null()) metadata = ordered_json::object();

  // Copied before `req` is moved away below; the failure branch needs the host and port for its
  // error text.
  auto target = req.target;
  auto& tls = contextFor(req.target.scheme);
  net::sendHttpRequest(
      io_.get_executor(), tls, openStream, std::move(req),
      [this, done = std::move(done), metadata = std::move(metadata), path, target](
          std::optional<net::HttpFailure> failure, net::HttpResponse response) mutable {
        // A time-out also arrives as a failure, so it has to be tested before the general case to
        // get its own error type and event.
        if (failure && failure->timedOut) {
          // Set before the error is built, so that the error and the event both carry it.
          metadata["xhrErrorType"] = "timeout";
          HTTPTimeoutError error("Request Timed out", metadata);
          report("http_timeout",
                 {{"error", {{"message", error.message()}, {"exception", error.toJson()}}}, {"metadata", metadata}});
          return done(RequestOutcome::failure(std::move(error)));
        }
        if (failure) {
          metadata["xhrErrorType"] = "error";
          auto error = ConnectionError::from(*failure, target);
          error.metadata = metadata;
          report("http_request",
                 {{"error", {{"message", error.message()}, {"exception", error.toJson()}}}, {"metadata", metadata}});
          return done(RequestOutcome::failure(std::move(error)));
        }
        RequestResult result;
        result.statusCode = static_cast<int>(response.status);
        result.headers = headerRecord(response.headers);
        result.metadata = metadata;
        // Parsing an empty text would count as a syntax error, so an answer without a body, as
        // after HEAD, skips the parser.
        if (!response.body.empty()) {
          std::string text = QvUtils::utf8Text(response.body);
          try {
            result.body = net::parseJson<ordered_json>(text);
          } catch (const nlohmann::json::parse_error& e) {
            std::string message = "Failed to parse JSON response for error " + path;
            log_.verbose(message);
            JSONParseError error(message, metadata);
            // The status outlives the unreadable body, so a caller can still tell a 502 with an
            // HTML page from a 200 with broken JSON.
            error.answerStatus = result.statusCode;
            ordered_json fields;
            fields["message"] = message;
            fields["bodyString"] = text;
            // The parser quotes what it read, which may end inside a character.
            std::string reason = QvUtils::utf8Text(e.what());
            fields["error"] = {{"message", reason}, {"exception", {{"name", "SyntaxError"}, {"message", reason}}}};
            fields["metadata"] = metadata;
            report("json_parse_error", std::move(fields));
            return done(RequestOutcome::failure(std::move(error)));
          }
        }
        done(RequestOutcome::success(std::move(result)));
      });
}

ordered_json QvRequests::generateMetadataForErrorEvent(std::string_view address) const {
  const auto& analytics = analytics_;
  const auto& configs = configs_;
  ordered_json metadata;
  // With authentication source "binary" and SOURCE "ci" this gives "binary-ci"; when both are
  // "binary" it stays "binary", and other authentication sources pass unchanged.
  metadata["source"] = analytics.AUTHENTICATION_SOURCE == "binary" && analytics.SOURCE != "binary"
                           ? "binary-" + analytics.SOURCE
                           : analytics.AUTHENTICATION_SOURCE;

  // Where the proxy is, never who logs in to it.
  auto where = [](const ProxyRecord& p, bool withType) {
    ordered_json j;
    if (withType) j["type"] = p.type == ProxyRecord::Type::PacFile ? "pac-file" : "host-port";
    j["host"] = p.host;
    j["port"] = p.port;
    return j;
  };
  ordered_json flags;
  const ProxyRecord* local = configs.localProxy ? &*configs.localProxy : nullptr;
  // A LocalProxy record in the general proxy slot wins over configs.localProxy. It is then listed
  // under localProxy alone, since the proxy flag below accepts only the HostPort type.
  if (configs.proxy && configs.proxy->type == ProxyRecord::Type::LocalProxy) local = &*configs.proxy;
  flags["proxy"] = configs.proxy && configs.proxy->type == ProxyRecord::Type::HostPort ? where(*configs.proxy, true)
                                                                                       : ordered_json(false);
  flags["localProxy"] = local ? where(*local, false) : ordered_json(false);
  // Unlike the two proxy flags, which fall back to false, these keys are absent when nothing is
  // configured.
  if (configs.pacFile) flags["pacFile"] = *configs.pacFile;
  if (configs.useSystemCA) flags["certificate"] = *configs.useSystemCA;
  metadata["requestFlags"] = std::move(flags);
  metadata["connectionError"] = true;
  metadata["requestUrl"] = std::string(address);
  return metadata;
}

// Makes one try over the given route. An answer of any HTTP status counts as success; only a
// time-out or a connection failure gives a failed outcome, and that is what the fallback acts on.
void QvRequests::attempt(const net::StreamOpener& opener, net::HttpRequest request,
                         std::function<void(AnswerOutcome)> done) {
  auto target = request.target;
  auto& tls = contextFor(request.target.scheme);
  net::sendHttpRequest(
      io_.get_executor(), tls, opener, std::move(request),
      [done = std::move(done), target](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
        if (failure && failure->timedOut) {
          return done(AnswerOutcome::failure(HTTPTimeoutError("", ordered_json::object())));
        }
        if (failure) return done(AnswerOutcome::failure(ConnectionError::from(*failure, target)));
        done(AnswerOutcome::success(
            PlainAnswer{static_cast<int>(response.status), headerRecord(response.headers), std::move(response.body)}));
      });
}

void QvRequests::sendRequestWithVanillaFallback(bool secure, PlainRequestOptions options, const ordered_json& payload,
                                                std::function<void(AnswerOutcome)> done) {
  // Read now and not in the callback, so a route installed while the request is under way does not
  // change whether it is retried.
  const bool routed = secure ? proxyMonkeyPatched.https : proxyMonkeyPatched.http;
  net::HttpRequest req = plainRequest(secure, options);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would
  // throw and the event would not be sent.
  req.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.chunked = true;
  // Copied, body included, before the first attempt takes `req`, so that a retry sends the same
  // bytes.
  auto retry = req;
  attempt(openStream, std::move(req), [this, routed, retry = std::move(retry), done](AnswerOutcome outcome) mutable {
    // A failure over an unproxied route is final: the fallback is a direct connection too, so it
    // would only repeat the same way.
    if (outcome.ok() || !routed) return done(std::move(outcome));
    if (!vanillaOpenStream) {
      return done(AnswerOutcome::failure(BasicError("Proxy flags not set correctly. Please contact support.")));
    }
    // The second outcome is passed on as it is; there is no third try.
    attempt(vanillaOpenStream, std::move(retry), std::move(done));
  });
}

void QvRequests::httpRequest(PlainRequestOptions options, std::function<void(TextOutcome)> done) {
  net::HttpRequest req = plainRequest(false, options);
  // plainRequest() has copied options.timeout into the request, so it is cleared again here.
  req.inactivityTimeout.reset();
  auto target = req.target;
  net::sendHttpRequest(
      io_.get_executor(), contextFor(net::Scheme::Http), openStream, std::move(req),
      [done = std::move(done), target](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
        // A break in the middle of the body gets a fixed text; failures at other stages keep the
        // code and host details that ConnectionError::from() adds.
        if (failure && failure->stage == net::FailStage::ReceiveBody) {
          return done(TextOutcome::failure(BasicError("Error in response data")));
        }
        if (failure) return done(TextOutcome::failure(ConnectionError::from(*failure, target)));
        done(TextOutcome::success(QvUtils::utf8Text(response.body)));
      });
}

}  // namespace qv
