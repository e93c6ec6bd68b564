/*
 * Answers the HTTP requests of the control interface. handle() takes a request through the access
 * verdict, the OPTIONS answer and the body parser, and only then calls route(), which picks an
 * action by method and normalised path. Answers built by send() carry the verdict's headers. Most
 * routes answer at once, but keyData() stores the key, starts the session and answers later from
 * one of two callbacks. Those callbacks also decide whether the key counts as accepted, which
 * tunnelScript() checks together with the session's connection to choose between the idle and the
 * connected script.
 */
#include "control/ControlRouter.hpp"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "config/ShownSecret.hpp"
#include "control/TunnelScript.hpp"
#include "logging/ConsoleErrors.hpp"
#include "net/ErrorPage.hpp"
#include "net/JsonText.hpp"
#include "net/RequestBody.hpp"
#include "net/UrlText.hpp"
#include "platform/MemoryUsage.hpp"
#include "platform/System.hpp"
#include "records/QvGlobal.hpp"

namespace qv {

namespace {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr const char* JAVASCRIPT = "text/javascript";
constexpr const char* HTML = "text/html";
constexpr const char* JSON_TYPE = "application/json";

// The path a route is matched on: without the query, in lower case, without
// one trailing "/".
std::string routePath(std::string_view target) {
  // Without a "?" find() gives npos and substr() keeps the whole target. "/KeyData/?a=1" becomes
  // "/KeyData/" here and "/keydata" at the end.
  std::string path(target.substr(0, target.find('?')));
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The size check keeps the root path "/" from becoming empty. Only one slash goes, so "/check//"
  // becomes "/check/" and matches no route.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// As a script would read the value in a condition.
bool truthy(const json& v) {
  // Objects and arrays count as true even when empty, and so does every non-empty string, "0" and
  // "false" included. A caller that wants "false" to mean false must test for it, as keyData()
  // does.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null();
}

// The user id as the script shows it: numbers as they are, anything else
// in quotes, "undefined" when unknown.
std::string userIdText(const std::optional<json>& id) {
  // The result is placed in the script without further quoting, so it must be a complete script
  // value. The string "42" gives 42, "a'b" gives 'a\'b', and an empty string gives ''.
  if (!id || id->is_null()) return "undefined";
  if (id->is_number() || id->is_boolean()) return id->dump();
  if (id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    return "'" + scriptQuoted(text) + "'";
  }
  return "undefined";
}

}  // namespace

// Only references to the logger, catalogue, access rule and relay are kept, and the records are a
// struct of references too, so what they refer to must outlive the router.
ControlRouter::ControlRouter(boost::asio::io_context& io, ControlRecords records, ControlPeers peers, QvLogger& log,
                             const QvErrorCatalogue& catalogue, const ControlAccessRule& access,
                             TurnTunnelBinary& relay)
    : io_(io), r_(records), peers_(peers), log_(log), catalogue_(catalogue), access_(access), relay_(relay) {}

void ControlRouter::printReadyLine() {
  // The port is read at each call, so httpPort must hold the real port before the line is printed.
  CatalogueOptions line4;
  line4.printableIndex = 4;
  line4.values = {{"port", std::to_string(httpPort)}};
  consoleErrorCode(io_, log_, &catalogue_, 1001, line4);
}

std::string ControlRouter::idleScript() const {
  TunnelScriptFacts facts;
  facts.version = r_.env.versionText();
  facts.app = r_.identity.isApp.value_or(false);
  facts.installerVersion = r_.identity.installerVersion;
  facts.machineId = r_.identity.machineId;
  return idleTunnelScript(facts);
}

std::string ControlRouter::tunnelScript() const {
  // Both conditions are needed: a key can be accepted while no connection is open, and keyData()
  // stores a new key before the session has confirmed it.
  if (!r_.keys.accessKey().accepted() || !peers_.session.isConnected()) return idleScript();
  TunnelScriptFacts facts;
  facts.version = r_.env.versionText();
  facts.app = r_.identity.isApp.value_or(false);
  facts.installerVersion = r_.identity.installerVersion;
  facts.machineId = r_.identity.machineId;
  facts.key = r_.keys.accessKey().credential();
  // This flag selects the folder form of the script, in which the list of local hosts is not
  // shown.
  facts.folderTesting = r_.switches.localServerFlag == 1;
  facts.folderPath = r_.switches.localFolderPath.value_or("");
  facts.accountName = r_.repeaterConfig.clientUserName;
  facts.folderDomain = r_.settings.serviceDomain;
  facts.localHosts = r_.repeaterConfig.localHosts;
  facts.forceLocal = r_.switches.forwardAllHosts.value_or(false);
  facts.userId = userIdText(r_.facts.userId);
  return connectedTunnelScript(facts);
}

nlohmann::ordered_json ControlRouter::memorySnapshot() const {
  const StreamTableSizes tables = peers_.streams.tableSizes();
  const auto memory = platform::memoryUsage();
  // ordered_json writes the members in the order they are set here, where plain json would sort
  // them by name.
  nlohmann::ordered_json snapshot;
  snapshot["localServerSocketsRepeaterCount"] = tables.entryRepeaters;
  snapshot["repeaterRefToSocketSummaryHashRepeaterCount"] = tables.keptRepeaters;
  snapshot["localServerSockets"] = tables.entries;
  snapshot["socketStates"] = 0;
  snapshot["repeaterRefToSocketSummaryHash"] = tables.kept;
  snapshot["memory"] = {{"rss", memory.rss},
                        {"heapTotal", memory.heapTotal},
                        {"heapUsed", memory.heapUsed},
                        {"external", memory.external}};
  return snapshot;
}

void ControlRouter::send(const Exchange& exchange, const AccessVerdict& verdict, unsigned status,
                         const char* contentType, std::string body, std::function<void()> afterSent) {
  net::ServerResponse response;
  response.result(status);
  ControlAccessRule::addHeaders(response, verdict);
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  exchange->respond(std::move(response), std::move(afterSent));
}

void ControlRouter::handle(const Exchange& exchange) {
  const auto& request = exchange->request();
  const AccessVerdict verdict = access_.judge(request);
  // A refusal goes out as the rule builds it, without the verdict's headers, and the body is never
  // parsed.
  if (verdict.refused) {
    exchange->respond(ControlAccessRule::refusal());
    return;
  }
  // OPTIONS is answered for every path, before the body is parsed and without running a route.
  if (request.method() == http::verb::options) {
    net::ServerResponse response;
    response.result(200);
    ControlAccessRule::addHeaders(response, verdict);
    exchange->respond(std::move(response));
    return;
  }
  const auto body = net::parseRequestBody(request, exchange->bodyTooLarge());
  // A status of 0 means the body was parsed. Any other value becomes the status of the error page,
  // and no route runs.
  if (body.status != 0) {
    auto response = net::errorPageAnswer(body.status, net::statusText(body.status));
    ControlAccessRule::addHeaders(response, verdict);
    exchange->respond(std::move(response));
    return;
  }
  route(exchange, verdict, body.value);
}

void ControlRouter::route(const Exchange& exchange, const AccessVerdict& verdict, const json& body) {
  const auto& request = exchange->request();
  const auto method = request.method();
  // HEAD takes the same routes as GET, with the same effects. The 404 text below names it GET as
  // well.
  const bool get = method == http::verb::get || method == http::verb::head;
  const bool post = method == http::verb::post;
  const std::string path = routePath(request.target());

  if (get && path == "/") return send(exchange, verdict, 200, JAVASCRIPT, tunnelScript());
  if (get && path == "/check") return send(exchange, verdict, 200, HTML, "Up and running");
  // The stop is passed as afterSent rather than called here. The lambda holds a plain pointer to
  // the router, which must still exist when the answer has gone out.
  if (get && path == "/disconnect") {
    log_.info("Web Interface disconnected your local testing connection.");
    // The page hears of it before the process begins to end.
    return send(exchange, verdict, 200, JAVASCRIPT, "commandLineDisconnected();",
                [this] { peers_.stops.disconnect({}); });
  }
  if (get && path == "/disconnect_app") {
    // Unlike "/disconnect", this acts before it answers. With the credential emptied and the
    // acceptance withdrawn, the next GET "/" gets the idle script.
    peers_.stops.disconnectConnections({});
    r_.keys.setAccessKey(r_.keys.accessKey().withCredential("").withAccepted(false));
    return send(exchange, verdict, 200, JAVASCRIPT, "commandLineDisconnected();");
  }
  if (post && path == "/startturntunnel") {
    relay_.start(body);
    return send(exchange, verdict, 200, JAVASCRIPT, "");
  }
  if (post && path == "/stopturntunnel") {
    relay_.stop(true);
    return send(exchange, verdict, 200, JAVASCRIPT, "");
  }
  // Routes are compared in lower case, so a new route must be written in lower case here or it
  // will never match.
  if (post && path == "/keydata") return keyData(exchange, verdict, body);
  if (get && path == "/memory_snapshot")
    return send(exchange, verdict, 200, JSON_TYPE, net::jsonText(memorySnapshot()));
  if (get && path == "/local_identifier") {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    // Without a configured identifier the member is left out and the answer is an empty object,
    // not a null value.
    if (const auto& id = r_.cmd.commandConfigs.tunnelIdentifier) answer["localIdentifier"] = *id;
    return send(exchange, verdict, 200, JSON_TYPE, net::jsonText(answer));
  }
  // The text shows the target as it was sent, query and letter case included: "Cannot GET
  // /Foo?x=1".
  auto response = net::errorPageAnswer(
      404, "Cannot " + std::string(http::to_string(method == http::verb::head ? http::verb::get : method)) + " " +
               std::string(request.target()));
  ControlAccessRule::addHeaders(response, verdict);
  exchange->respond(std::move(response));
}

void ControlRouter::keyData(const Exchange& exchange, const AccessVerdict& verdict, const json& body) {
  // While a connection is open nothing in the request is applied: key, switches and hosts stay,
  // and the page gets the idle script.
  if (peers_.session.isConnected()) return send(exchange, verdict, 200, JSON_TYPE, idleScript());
  // A missing member and a body that is not an object both read as null, so the checks below need
  // no case of their own for either.
  auto member = [&body](const char* name) -> json {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    return it == body.end() ? json(nullptr) : *it;
  };
  // A request without a key changes nothing: the running key, force-local
  // and the forwarded hosts stay as they are.
  const json key = member("key");
  if (!key.is_string() || key.get_ref<const std::string&>().empty())
    return send(exchange, verdict, 500, HTML, "Invalid request");

  std::string given = key.get_ref<const std::string&>();
  // What a page shows of the client's own key stands for that key.
  if (isShownSecret(given)) {
    // With no key stored there is nothing the masked text could stand for, so the request ends
    // here before any record is changed.
    given = r_.keys.accessKey().key().value_or("");
    if (given.empty()) return send(exchange, verdict, 500, HTML, "Invalid request");
  }
  const AccessKey handed = peers_.app.isAppIdentifier() ? peers_.app.getConfigKeyForApp(given) : AccessKey(given);
  // The new key inherits the old acceptance flag. Only the outcome of the start below changes it.
  r_.keys.setAccessKey(handed.withAccepted(r_.keys.accessKey().accepted()));
  const json forceLocal = member("forceLocal");
  // Pages may send a boolean or a string: true and "true" switch it on, while false, "false", an
  // empty string and a missing member switch it off.
  r_.switches.forwardAllHosts = truthy(forceLocal) && forceLocal != json("false");
  const json source = member("authenticationSource");
  r_.analytics.AUTHENTICATION_SOURCE = truthy(source) ? net::jsonValueText(source) : "dashboard";
  // Only the string "true" matches. A JSON boolean true is a different type, compares unequal and
  // takes the other branch.
  if (member("bypassGA") == json("true")) {
    peers_.session.setupSpecificHosts(std::vector<std::string>{r_.settings.webAnalyticsHost});
  } else {
    peers_.session.setupSpecificHosts(std::nullopt);
  }
  // Both callbacks hold the exchange by shared pointer, so it stays alive until one of them
  // answers. The verdict is copied because the caller's is gone by then.
  peers_.session.startBinaryWithProxyPort(
      [this, exchange, verdict] {
        if (r_.identity.isApp.value_or(false)) peers_.process.initLogFile();
        // The extra line is printed only when the environment does not name a parent process.
        if (!platform::getEnv(EnvVars::PARENT_PID)) {
          CatalogueOptions line5;
          line5.printableIndex = 5;
          consoleErrorCode(io_, log_, &catalogue_, 1001, line5);
        }
        printReadyLine();
        // Acceptance is recorded before the answer is sent, so a page that reacts to it by loading
        // "/" already finds the key accepted.
        r_.keys.setAccessKey(r_.keys.accessKey().withAccepted(true));
        send(exchange, verdict, 200, JSON_TYPE, net::jsonText(r_.status.toJson()));
      },
      [this, exchange, verdict] {
        // A failed start drops the credential, but the force-local switch and the authentication
        // source set above keep their new values.
        r_.keys.setAccessKey(r_.keys.accessKey().withCredential("").withAccepted(false));
        send(exchange, verdict, 500, JSON_TYPE, net::jsonText(r_.status.toJson()));
      });
}

}  // namespace qv
