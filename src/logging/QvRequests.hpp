#pragma once
// The process's own HTTP(S) requests: service requests that resolve to a
// parsed JSON answer and report their failures, event posts that retry once
// directly when the proxy route fails, and a plain GET helper.
//
// Every request opens its connection through `openStream`, the process's
// current route (direct until a proxy route is installed).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "logging/RequestErrors.hpp"
#include "net/HttpClient.hpp"
#include "net/TlsClient.hpp"
#include "records/AnalyticsTags.hpp"

namespace qv {

struct CommandConfigs;
class QvLogger;

// Overrides of a request's settings; what is not given keeps its default.
struct RequestOptions {
  std::optional<net::HeaderList> headers;            // replaces the whole header record
  std::optional<std::chrono::milliseconds> timeout;  // socket inactivity; none by default
};

struct RequestResult {
  int statusCode = 0;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();  // names in lower case
  nlohmann::ordered_json body = nlohmann::ordered_json::array();      // [] when the answer has none
  nlohmann::ordered_json metadata;
};
using RequestOutcome = Outcome<RequestResult>;

// A request in the plain form: where to, what, and with which headers.
struct PlainRequestOptions {
  std::string method = "GET";
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path = "/";
  net::HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// The POST of one event record to "/send_event_internal" on the event
// service's host ("host" or "host:port"), as JSON text typed "text/json".
PlainRequestOptions eventPostOptions(std::string_view eventHost, std::chrono::milliseconds timeout);

struct PlainAnswer {
  int statusCode = 0;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();  // names in lower case
  std::string body;
};
using AnswerOutcome = Outcome<PlainAnswer>;
using TextOutcome = Outcome<std::string>;

class QvRequests : public net::TlsClientSettings {
 public:
  // The analytics tags and the command-configuration record (which proxy
  // flags a request's metadata names) are read when a request goes out.
  QvRequests(boost::asio::io_context& io, const AnalyticsTags& analytics, const CommandConfigs& configs, QvLogger& log);

  // One request with a JSON answer. `method` is GET, POST or HEAD in any
  // case; `address` an absolute http or https URL. Every HTTP status
  // resolves; a connection failure (ConnectionError), a time-out
  // (HTTPTimeoutError) or an answer that is not JSON (JSONParseError) fails
  // and is reported as one "rails_request_http_error" event. The metadata
  // comes back in the result or the error, with `xhrErrorType` added on a
  // connection failure or time-out.
  void request(std::string method, std::string_view address, RequestOptions options, std::optional<std::string> body,
               nlohmann::ordered_json metadata, std::function<void(RequestOutcome)> done);

  // The metadata record of a service request to `address`. Never holds
  // proxy credentials.
  nlohmann::ordered_json generateMetadataForErrorEvent(std::string_view address) const;

  // Posts `payload` as JSON (chunked, no Content-Length) and resolves with
  // the first answer, whatever its status. When the process routes requests
  // of this kind through a proxy, a connection failure or time-out is
  // retried once over a direct connection.
  void sendRequestWithVanillaFallback(bool secure, PlainRequestOptions options, const nlohmann::ordered_json& payload,
                                      std::function<void(AnswerOutcome)> done);

  // One plain-HTTP request over the current route; resolves with the whole
  // answer body as text. `options.timeout` is not applied: its expiry ends
  // nothing here, the caller keeps its own clock.
  void httpRequest(PlainRequestOptions options, std::function<void(TextOutcome)> done);

  // Failure events ("rails_request_http_error"); dropped until events are wired.
  std::function<void(nlohmann::ordered_json event)> reportEvent;
  // The current route of the process's own requests, and the direct one that
  // event posts fall back to.
  net::StreamOpener openStream;
  net::StreamOpener vanillaOpenStream;
  // The route of the process's own connections that carry a protocol of
  // their own (the repeaters' WebSocket, ws and wss alike): direct until a
  // proxy route is installed, then through a tunnel whatever the scheme.
  net::StreamOpener openTunnel;
  // Whether the routes above go through the user's proxy, per scheme. Set
  // with them by whoever installs them (netenv's proxy set-up).
  struct ProxyPatched {
    bool http = false;
    bool https = false;
  } proxyMonkeyPatched;

  // The TLS settings of every TLS client connection of the process (service
  // requests, events, repeaters), built at first use: the system's roots,
  // the NODE_EXTRA_CA_CERTS file and whatever is added later. Connections
  // that keep the context alive themselves (repeaters) take the shared form.
  const std::shared_ptr<boost::asio::ssl::context>& sharedTlsContext() override;
  // The context a request of this scheme is sent with. Plain HTTP gets one
  // that never loads the certificate store: it is not used, and loading the
  // store can take long enough to eat into the short budget of a failure
  // report.
  boost::asio::ssl::context& contextFor(net::Scheme scheme);

 private:
  void attempt(const net::StreamOpener& opener, net::HttpRequest request, std::function<void(AnswerOutcome)> done);
  void report(const char* subType, nlohmann::ordered_json fields);

  boost::asio::io_context& io_;
  const AnalyticsTags& analytics_;
  const CommandConfigs& configs_;
  QvLogger& log_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::asio::ssl::context> plain_;
};

}  // namespace qv
