#include "dashboard/DebugRoutes.hpp"

#include <algorithm>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/Masking.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv::dashboard {

namespace {

const nlohmann::json& debugRouteMember(const nlohmann::json& body, const char* name) {
  static const nlohmann::json missing;
  if (!body.is_object()) return missing;
  auto it = body.find(name);
  return it == body.end() ? missing : *it;
}

std::string debugRouteQuery(const RouteRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

// The probes' records as the answer's list.
DebugProbes::ProbesDone debugRouteProbesAnswer(RouteReply reply) {
  return [reply = std::move(reply)](DebugProbes::Records records) {
    RouteAnswer answer;
    answer.body = nlohmann::ordered_json::array();
    for (auto& r : records) answer.body.push_back(std::move(r));
    reply(std::move(answer));
  };
}

}  // namespace

DebugRoutes::DebugRoutes(boost::asio::io_context& io, DebugRouteOptions options, QvLogger& log, DashboardEvents& events,
                         DebugRoutePeers peers)
    : options_(options),
      log_(log),
      events_(events),
      peers_(peers),
      fetch_(io, options.fetch, peers_.fetchRoutes),
      waiters_(io) {}

DebugRoutes::~DebugRoutes() { stop(); }

bool DebugRoutes::handle(const RouteRequest& request, RouteReply reply) {
  const std::string& p = request.path;
  if (request.method == "GET" && p == "/debug-connection") {
    debugConnection(request, std::move(reply));
  } else if (request.method == "GET" && p == "/debug-url") {
    debugUrl(request, std::move(reply));
  } else if (request.method == "POST" && p == "/debug/vanilla-http-request") {
    vanillaHttpRequest(request, std::move(reply));
  } else if (request.method == "POST" && p == "/debug/repeater-http-request") {
    repeaterHttpRequest(request, std::move(reply));
  } else {
    return false;
  }
  return true;
}

DebugHttpFetch::Deadline DebugRoutes::deadline() const {
  return std::chrono::steady_clock::now() + options_.requestLimit;
}

void DebugRoutes::debugConnection(const RouteRequest& request, RouteReply reply) {
  const auto proxy = getProxyParams(request.query);
  peers_.probes.init();
  auto done = debugRouteProbesAnswer(std::move(reply));
  if (proxy) {
    peers_.probes.debugConnectivityToQVWithProxy(*proxy, deadline(), std::move(done));
  } else {
    peers_.probes.debugConnectivityToQVWithoutProxy(deadline(), std::move(done));
  }
}

void DebugRoutes::debugUrl(const RouteRequest& request, RouteReply reply) {
  const auto proxy = getProxyParams(request.query);
  const std::string given = debugRouteQuery(request, "url");
  if (given.empty()) {
    RouteAnswer answer;
    answer.body = {{"message", "Please provide a valid url"}};
    return reply(std::move(answer));
  }
  const std::string url = withHttpScheme(given);
  peers_.probes.init();
  auto done = debugRouteProbesAnswer(std::move(reply));
  if (proxy) {
    peers_.probes.connectToUserURLWithProxy(url, *proxy, deadline(), std::move(done));
  } else {
    peers_.probes.connectToUserURL(url, deadline(), std::move(done));
  }
}

void DebugRoutes::vanillaHttpRequest(const RouteRequest& request, RouteReply reply) {
  const auto& url = debugRouteMember(request.body, "url");
  const auto& debugConfig = debugRouteMember(request.body, "debugConfig");
  DebugRecord record = validateUrlDebugConfig(url, debugConfig);
  if (hasDebugError(record)) {
    RouteAnswer answer;
    answer.body = std::move(record);
    return reply(std::move(answer));
  }
  record["requested_resolver"] = forceProxyAsked(debugConfig) ? DEBUG_RESOLVERS.PROXY : DEBUG_RESOLVERS.BINARY;
  fetchLocally(url.get<std::string>(), debugConfig, std::move(record), deadline(), std::move(reply));
}

void DebugRoutes::fetchLocally(const std::string& url, const nlohmann::json& debugConfig, DebugRecord record,
                               DebugHttpFetch::Deadline deadline, RouteReply reply) {
  fetch_.debugHttpRequest(url, forceProxyAsked(debugConfig), std::move(record), deadline,
                          [this, reply = std::move(reply)](DebugRecord done) { answerRecord(std::move(done), reply); });
}

void DebugRoutes::answerRecord(DebugRecord record, const RouteReply& reply) {
  if (hasDebugError(record)) events_.sendDashboardEvent("DEBUG_UTILITY", record);
  RouteAnswer answer;
  answer.body = std::move(record);
  reply(std::move(answer));
}

void DebugRoutes::repeaterHttpRequest(const RouteRequest& request, RouteReply reply) {
  const auto& url = debugRouteMember(request.body, "url");
  const auto& debugConfig = debugRouteMember(request.body, "debugConfig");
  DebugRecord record = newDebugRecord();
  record["requested_resolver"] = DEBUG_RESOLVERS.REPEATER;
  record = validateUrlDebugConfig(url, debugConfig, std::move(record));
  if (hasDebugError(record)) {
    RouteAnswer answer;
    answer.body = std::move(record);
    return reply(std::move(answer));
  }
  const auto limit = deadline();
  const std::string& given = url.get_ref<const std::string&>();
  // A repeater cannot reach this machine's own names: the client fetches
  // such a URL itself.
  if (namesThisMachine(given)) return fetchLocally(given, debugConfig, std::move(record), limit, std::move(reply));

  const std::string full = withHttpScheme(given);
  const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  log_.verbose("Sending debug url proxy request for (" + maskUrlCredentials(full) + ") with uuid: " + uuid + ".");
  nlohmann::ordered_json frame;
  frame["url"] = full;
  frame["uuid"] = uuid;
  const std::string payload = net::jsonText(frame);
  if (!peers_.repeaters.writeToConnectedRepeater(REF_CONTROL, CODE_URL_FETCH, payload)) {
    setDebugError(record, debugerrors::NoConnectedRepeaters);
    return answerRecord(std::move(record), reply);
  }
  const bool forceProxy = forceProxyAsked(debugConfig);
  waiters_.wait(uuid, std::min(options_.repeaterWait, options_.requestLimit),
                [this, record = std::move(record), full, forceProxy, limit,
                 reply = std::move(reply)](std::optional<nlohmann::ordered_json> answer) mutable {
                  if (!answer) {
                    setDebugError(record, debugerrors::TimedOutOnWsResp);
                    return answerRecord(std::move(record), reply);
                  }
                  auto privateDns = answer->find("private_dns");
                  if (privateDns != answer->end() && isGiven(*privateDns)) {
                    // The service asks the client to fetch the URL itself,
                    // into the repeater's record.
                    fetch_.debugHttpRequest(
                        full, forceProxy, std::move(*answer), limit,
                        [this, reply](DebugRecord fetched) { answerRecord(repeaterAnswerRecord(fetched), reply); });
                    return;
                  }
                  answerRecord(repeaterAnswerRecord(*answer), reply);
                });
}

void DebugRoutes::onUrlFetchAnswer(const nlohmann::ordered_json& answer) { waiters_.offer(answer); }

void DebugRoutes::stop() {
  fetch_.stopAll();
  waiters_.stopAll();
}

}  // namespace qv::dashboard
