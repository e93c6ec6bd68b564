#include "dashboard/KavrelApp.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "dashboard/DashboardAssets.hpp"
#include "dashboard/DashboardBody.hpp"
#include "dashboard/DashboardSecrets.hpp"
#include "dashboard/NetworkLogMessage.hpp"
#include "dashboard/OrderedCopy.hpp"
#include "logging/SecretText.hpp"
#include "net/HostHeader.hpp"
#include "net/HttpGet.hpp"
#include "net/JsonText.hpp"
#include "platform/HostInfo.hpp"

namespace qv {

namespace {

namespace http = boost::beast::http;
using nlohmann::ordered_json;

constexpr const char* UNAUTHORIZED = "Unauthorized";
constexpr const char* SKIPPING = "Skipping initialisation of configuration console because: port ";

// The path a route is matched on: without the query, in lower case, without
// one trailing "/".
std::string kavrelRoutePath(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::map<std::string, std::string> kavrelQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return out;
  for (const auto& param : parsed->params()) out.emplace(param.key, param.has_value ? param.value : std::string());
  return out;
}

// Whether a TCP server could listen on the port on every interface now.
bool kavrelPortFree(boost::asio::io_context& io, uint16_t port) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v4(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (!ec) probe.listen(1, ec);
  boost::system::error_code ignored;
  probe.close(ignored);
  return !ec;
}

// GET routes that change something: the browser must show that a trusted
// page sent them.
bool kavrelEffectfulGet(const std::string& path) {
  return path == "/release-ports" || path == "/debug-connection" || path == "/debug-url";
}

// This machine's addresses, as its interfaces list them.
std::vector<std::string> kavrelOwnAddresses() {
  std::vector<std::string> out;
  const ordered_json interfaces = platform::getLocalIPAddresses();
  for (auto it = interfaces.begin(); it != interfaces.end(); ++it)
    for (const auto& a : *it)
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace

// One request in the dashboard's hands: what was asked, and whether it has
// been answered (by its route, its error, or the time-out).
class KavrelApp::Request {
 public:
  Request(std::shared_ptr<net::HttpExchange> exchange, boost::asio::io_context& io)
      : exchange(std::move(exchange)), timer(io) {}

  std::shared_ptr<net::HttpExchange> exchange;
  boost::asio::steady_timer timer;
  dashboard::RouteRequest route;
  std::string target;
  bool answered = false;
};

KavrelApp::KavrelApp(boost::asio::io_context& io, DashboardOptions options, DashboardRecords records, QvLogger& log,
                     dashboard::DashboardEvents& events, dashboard::KavrelPeers peers)
    : io_(io),
      options_(std::move(options)),
      r_(records),
      log_(log),
      events_(events),
      peers_(peers),
      access_(dashboard::DashboardAccessSettings{
          options_.page.webDomain, options_.page.stagingDomain, options_.port, options_.wsPort, {}}) {
  origins_.port = options_.port;
  origins_.wsPort = options_.wsPort;
  origins_.apiHost = options_.page.apiHost;
  origins_.webHost = options_.page.webHost;
  origins_.webDomain = options_.page.webDomain;
  origins_.stagingDomain = options_.page.stagingDomain;
}

KavrelApp::~KavrelApp() {
  if (http_) http_->stop();
  if (wss_) wss_->stop();
}

void KavrelApp::addRoutes(dashboard::RouteGroup& group) { groups_.push_back(&group); }

bool KavrelApp::isKavrelEnabled() const {
  return !r_.cmd.commandConfigs.disableKavrel.value_or(false) && r_.identity.enableKavrelDashboard && !switchedOff_;
}

void KavrelApp::disableKavrel() {
  switchedOff_ = true;
  r_.cmd.commandConfigs.disableKavrel = true;
  state_ = State::Off;
}

std::vector<std::string> KavrelApp::secrets() const { return peers_.secrets.secrets(); }

void KavrelApp::initialise() {
  if (!isKavrelEnabled() || state_ != State::NotStarted) return;
  state_ = State::CheckingPorts;
  bool busy = false;
  for (const uint16_t port : {options_.port, options_.wsPort}) {
    if (kavrelPortFree(io_, port)) continue;
    log_.warning(SKIPPING + std::to_string(port) + " already in use by another Binary");
    busy = true;
  }
  if (busy) return disableKavrel();
  // Another instance may answer on the loopback name alone (IPv6, say).
  net::httpGetText(io_, "localhost", std::to_string(options_.port), "/", options_.portCheckTimeout,
                   [this](boost::system::error_code ec, net::HttpTextResponse) {
                     if (state_ != State::CheckingPorts) return;
                     if (!ec || ec == boost::asio::error::timed_out) {
                       log_.warning(std::string(SKIPPING) + "already in use by another Binary");
                       return disableKavrel();
                     }
                     afterPortCheck();
                   });
}

void KavrelApp::afterPortCheck() {
  const dashboard::PageSettings& page = options_.page;
  auto text = [](const DashboardAsset* asset) {
    return asset ? std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()) : std::string();
  };
  indexPage_ = dashboard::withPageSettings(text(findDashboardAsset("index.html")), page);
  connectPage_ = dashboard::withPageSettings(text(findDashboardAsset("dashboard_connect.html")), page);
  listen();
  if (state_ == State::Listening && intendToOpen_) openKavrelDashboard(openReason_);
}

void KavrelApp::listen() {
  const std::string host = peers_.listenAddress.serverHost();
  if (host == "0.0.0.0") {
    // Reached by this machine's own addresses too.
    access_ = dashboard::DashboardAccess(dashboard::DashboardAccessSettings{
        options_.page.webDomain, options_.page.stagingDomain, options_.port, options_.wsPort, kavrelOwnAddresses});
  }
  net::HttpServerOptions o;
  o.host = host;
  o.port = options_.port;
  o.readTimeout = options_.requestTimeout;
  http_ = std::make_unique<net::HttpServer>(
      io_, o, [this](const std::shared_ptr<net::HttpExchange>& exchange) { onRequest(exchange); });
  dashboard::NetworkLogOptions w;
  w.host = host;
  w.port = options_.wsPort;
  w.session.readTimeout = options_.requestTimeout;
  w.fallbackOrigin = options_.fallbackOrigin;
  wss_ = std::make_unique<dashboard::NetworkLogServer>(io_, w, log_, access_, r_.facts);
  for (auto [failed, port] : {std::pair{http_->listen(), options_.port}, std::pair{wss_->listen(), options_.wsPort}}) {
    if (!failed) continue;
    // Taken between the check and now.
    log_.warning(SKIPPING + std::to_string(port) + " already in use by another Binary");
    http_->stop();
    wss_->stop();
    return disableKavrel();
  }
  state_ = State::Listening;
  log_.info("Starting configuration console on http://localhost:" + std::to_string(options_.port));
}

void KavrelApp::terminate() {
  if (http_) http_->stop();
  if (wss_) wss_->stop();
  if (state_ == State::Listening || state_ == State::CheckingPorts) state_ = State::Terminated;
}

// --- Requests ----------------------------------------------------------------

void KavrelApp::onRequest(const std::shared_ptr<net::HttpExchange>& exchange) {
  auto request = std::make_shared<Request>(exchange, io_);
  const auto& req = exchange->request();
  request->target = std::string(req.target());
  auto& route = request->route;
  route.method = std::string(req.method_string());
  route.path = kavrelRoutePath(request->target);
  route.query = kavrelQuery(request->target);
  route.ownPage = access_.isOwnPage(req);

  // A request names its host once and its origin at most once.
  if (!access_.isAddressedHere(req, options_.port) || net::originHeaderRepeated(req))
    return fail(request, 400, UNAUTHORIZED);
  if (req.method() != http::verb::get && !access_.isTrustedWriter(req)) return fail(request, 400, UNAUTHORIZED);
  // The web UI's beacon sends its events as text.
  const bool acceptText = route.path == "/send_event" || route.path == "/debug/repeater-http-request";
  auto body = dashboard::parseDashboardBody(req, exchange->bodyTooLarge(), acceptText);
  if (body.status != 0) return fail(request, body.status, body.message);
  route.body = std::move(body.value);
  if (req.method() == http::verb::get && kavrelEffectfulGet(route.path) && access_.refusesEffectfulGet(req))
    return fail(request, 400, UNAUTHORIZED);

  request->timer.expires_after(options_.requestTimeout);
  std::weak_ptr<Request> weak = request;
  request->timer.async_wait([this, weak](const boost::system::error_code& ec) {
    auto r = weak.lock();
    if (!ec && r && !r->answered) fail(r, 408, "Request has timed out.");
  });
  try {
    dispatch(request);
  } catch (const dashboard::BadBodyMember& e) {
    fail(request, 400, e.what());
  } catch (const std::exception& e) {
    failWithException(request, e.what());
  }
}

void KavrelApp::dispatch(const std::shared_ptr<Request>& request) {
  for (auto* group : groups_) {
    auto reply = [this, request](dashboard::RouteAnswer a) {
      if (request->answered) return;
      if (a.error) return fail(request, a.status, *a.error);
      net::ServerResponse response;
      response.result(a.status);
      response.set(http::field::content_type, "application/json; charset=utf-8");
      response.body() = net::jsonText(a.body);
      answer(request, std::move(response));
    };
    if (group->handle(request->route, std::move(reply))) return;
  }
  if (serveBuiltIn(request)) return;
  fail(request, 404, "Page not found");
}

bool KavrelApp::serveBuiltIn(const std::shared_ptr<Request>& request) {
  const auto& route = request->route;
  if (route.method != "GET") return false;
  if (route.path == "/release-ports") return releasePorts(request), true;
  if (route.path == "/") {
    if (auto action = route.query.find("action"); action != route.query.end()) r_.analytics.ACTION = action->second;
    return servePage(request, indexPage_, false), true;
  }
  if (route.path == "/dashboard_connect") return servePage(request, connectPage_, true), true;
  const std::string path = dashboard::assetPathOf(request->target);
  if (path == "index.html") return servePage(request, indexPage_, false), true;
  if (path == "dashboard_connect.html") return servePage(request, connectPage_, false), true;
  const DashboardAsset* asset = findDashboardAsset(path);
  if (!asset) return false;
  net::ServerResponse response;
  response.result(200);
  response.set(http::field::content_type, dashboard::assetContentType(*asset));
  const auto body = dashboard::assetBodyFor(*asset, request->exchange->request()[http::field::accept_encoding]);
  if (!body.encoding.empty()) response.set(http::field::content_encoding, body.encoding);
  if (!asset->gzip.empty() || !asset->brotli.empty()) response.set(http::field::vary, "Accept-Encoding");
  if (dashboard::isHashedAssetPath(path))
    response.set(http::field::cache_control, dashboard::HASHED_ASSET_CACHE_CONTROL);
  response.body().assign(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
  answer(request, std::move(response));
  return true;
}

void KavrelApp::servePage(const std::shared_ptr<Request>& request, const std::string& page, bool connectPage) {
  net::ServerResponse response;
  response.result(200);
  response.set(http::field::content_type, "text/html");
  auto origins = origins_;
  origins.sessionApiHost = r_.repeaterConfig.qvHost;
  response.set("Content-Security-Policy", dashboard::contentSecurityPolicy(origins, connectPage));
  response.body() = page;
  answer(request, std::move(response));
}

void KavrelApp::releasePorts(const std::shared_ptr<Request>& request) {
  log_.verbose("Request received for releasing ports. Closing all ports...");
  net::ServerResponse response;
  response.result(200);
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = R"({"status":true})";
  answer(request, std::move(response), [this] {
    boost::asio::post(io_, [this] {
      peers_.control.releaseControlPorts();
      terminate();
    });
  });
}

void KavrelApp::answer(const std::shared_ptr<Request>& request, net::ServerResponse response,
                       std::function<void()> afterSent) {
  if (request->answered) return;
  request->answered = true;
  request->timer.cancel();
  const auto& req = request->exchange->request();
  response.set(http::field::access_control_allow_origin, access_.allowOrigin(req));
  response.set(http::field::access_control_allow_methods, "GET,POST");
  response.set(http::field::access_control_allow_headers, "Content-Type");
  // Only a built file named by its content may be kept; everything else is
  // asked for anew.
  if (response.find(http::field::cache_control) == response.end())
    response.set(http::field::cache_control, "no-store, max-age=0");
  // Only the connect page may be framed, and only by the service's pages.
  if (request->route.path != "/dashboard_connect" || response.result_int() != 200)
    response.set("X-Frame-Options", "DENY");
  request->exchange->respond(std::move(response), std::move(afterSent));
}

void KavrelApp::fail(const std::shared_ptr<Request>& request, unsigned status, const std::string& text) {
  if (request->answered) return;
  net::ServerResponse response;
  response.result(status);
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = net::jsonText(ordered_json{{"status", false}, {"msg", text}});
  answer(request, std::move(response));

  const auto masks = secrets();
  ordered_json data;
  data["msg"] = maskSecretsInText(text, masks);
  data["url"] = dashboard::maskedRequestUrl(request->target, masks);
  const auto& body = request->route.body;
  if (body.is_object())
    if (auto source = body.find("authenticationSource"); source != body.end())
      data["authenticationSource"] = dashboard::orderedCopy(*source);
  events_.sendDashboardEvent("BAD_REQUEST", std::move(data));
  ordered_json record;
  record["error"] = status;
  record["type"] = "Node CommandLine";
  record["stack"] = maskSecretsInText(text, masks);
  peers_.logs.postLog(std::move(record), "binary-kavrel-bad-request");
}

void KavrelApp::failWithException(const std::shared_ptr<Request>& request, const std::string& what) {
  if (request->answered) return;
  const auto masks = secrets();
  const std::string url = dashboard::maskedRequestUrl(request->target, masks);
  log_.error("Error in Dashboard API " + url);
  net::ServerResponse response;
  response.result(500);
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = R"({"status":false,"msg":"Internal Server Error"})";
  answer(request, std::move(response));
  events_.sendDashboardEvent("REQUEST_EXCEPTION", {{"url", url}});
  ordered_json record;
  record["error"] = url;
  record["type"] = "Node CommandLine";
  record["stack"] = maskSecretsInText(what, masks);
  peers_.logs.postLog(std::move(record), "binary-kavrel-exception");
}

// --- The browser ---------------------------------------------------------------

void KavrelApp::connectionStatusChanged(const ConnectionStatusChange& change) {
  if (change.sessionFailed) openKavrelDashboard(change.failureCode);
}

void KavrelApp::openKavrelDashboard(std::optional<int> qvErrorCode) {
  if (!r_.identity.isMainProcess) return;
  if (qvErrorCode && !openReason_) openReason_ = qvErrorCode;
  if (state_ == State::NotStarted || state_ == State::CheckingPorts) {
    intendToOpen_ = true;
    return;
  }
  if (state_ != State::Listening || isDashboardOpen) return;
  isDashboardOpen = true;
  r_.analytics.ACTION = "binary-invocation";
  openBrowser(0, {});
}

// The default opener first; when it fails, the program the user names in
// BROWSER, or the default opener once more.
void KavrelApp::openBrowser(size_t attempt, std::string why) {
  if (attempt >= 2) return browserFailed(why);
  std::string program = "xdg-open";
  if (attempt == 1) {
    const auto named = peers_.browser.environmentValue("BROWSER");
    if (named && !named->empty()) program = *named;
  }
  const std::string url = "http://localhost:" + std::to_string(options_.port) + "/";
  peers_.browser.runBrowserOpener(program, url, [this, attempt](bool opened, std::string failure) {
    if (opened) return;
    openBrowser(attempt + 1, std::move(failure));
  });
}

void KavrelApp::browserFailed(const std::string& why) {
  terminate();
  switchedOff_ = true;
  const std::string url = "http://localhost:" + std::to_string(options_.port) + "/";
  const std::string message = "Could not open the dashboard " + url + " in a browser: " + why;
  log_.error(message + ". Open " + url + " by hand next time, or start QuorvaneLocal with your access key (--key).");
  // The process ends with the exit code of the error that needed the user.
  peers_.fatal.helpAndExit({message, "error", openReason_, true});
}

// --- The network log -------------------------------------------------------------

void KavrelApp::sendWssMsg(const ordered_json& message) {
  if (state_ != State::Listening || !wss_) return;
  wss_->broadcast(net::jsonText(message));
}

void KavrelApp::sendWSMsgToKavrel(const ordered_json& message) {
  if (!isKavrelEnabled()) return;
  if (r_.identity.isMainProcess) return sendWssMsg(message);
  peers_.mainWorker.sendToMainWorker(message);
}

void KavrelApp::handleMsgFromChild(const nlohmann::json& message) {
  if (!isKavrelEnabled() || !message.is_object()) return;
  auto code = message.find("code");
  if (code == message.end() || *code != "kavrel") return;
  sendWssMsg(dashboard::orderedNetworkLogMessage(message));
}

}  // namespace qv
