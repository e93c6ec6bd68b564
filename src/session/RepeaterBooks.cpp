// Applying a tunnel allocation and keeping the books of the repeater pool:
// open connections counted, the first and last reported, further repeaters
// asked for when too many are lost, repeaters that gave up reported.

#include <unistd.h>

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/Masking.hpp"
#include "net/JsonText.hpp"
#include "net/UrlText.hpp"
#include "records/RepeaterProtocol.hpp"
#include "session/AccountSettings.hpp"
#include "session/AllocationNumbers.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/ServiceParams.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"

namespace qv {

namespace {

using nlohmann::ordered_json;

// Both limits fit an int (16777216 and 86400), so the casts after the bounds checks further down
// lose nothing.
constexpr long long MAX_PARSE_LENGTH_LIMIT = 16 << 20;
constexpr long long SOCKET_TIMEOUT_LIMIT_S = 24 * 60 * 60;

// The list is taken whole or not at all: one entry that is not text makes the result empty-handed,
// as a value that is no array does. An empty array still yields a list, with no hosts in it.
std::optional<std::vector<std::string>> hostList(const ordered_json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> hosts;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    hosts.push_back(item.get<std::string>());
  }
  return hosts;
}

// The transport order an allocation names, in its order. A name this client
// has no transport for is passed over, as an order naming none is.
std::vector<RepeaterProtocol> protocolList(const ordered_json& value) {
  std::vector<RepeaterProtocol> order;
  // Because hostList rejects a mixed array outright, one entry that is not text drops the whole
  // order, and the caller then falls back to the default sequence.
  if (const auto names = hostList(value))
    for (const auto& name : *names)
      if (const auto protocol = parseRepeaterProtocol(name)) order.push_back(*protocol);
  return order;
}

// Unlike hostList, no element can make this fail: each one is reduced to its truthiness, so the
// flags keep the positions of the array and can be matched to the hosts by index.
std::optional<std::vector<bool>> flagList(const ordered_json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<bool> flags;
  for (const auto& item : value) flags.push_back(isTruthy(item));
  return flags;
}

// The analytics interval of an answer: nothing when it gives none or one
// of a week or more; 0 or null mean the default.
std::optional<double> analyticsInterval(const ordered_json& answer) {
  // Worked values: 60 gives 60, 0 or null gives 300, -5 gives 300, 604800 gives nothing, and the
  // text "60" gives nothing because only numbers and null are accepted.
  if (!answer.is_object() || !answer.contains("analytic_interval_time")) return std::nullopt;
  const auto& v = answer["analytic_interval_time"];
  double seconds = 0;
  if (v.is_number()) {
    seconds = v.get<double>();
  } else if (!v.is_null()) {
    return std::nullopt;
  }
  // The comparison is negated so that a value which is not a number is turned away together with
  // the too large ones.
  if (!(seconds < QvConnectionManager::ANALYTICS_TIME_INFINITY)) return std::nullopt;
  if (seconds < 0) seconds = 0;  // no interval below nothing: the default
  return seconds == 0 ? 300.0 : seconds;
}

}  // namespace

// Records are filled in before the required parts are checked, and the pool is started only after
// those checks. A caller that gets an error text therefore finds new ports, names and settings in
// the records, but no repeater connection set up from them.
std::optional<std::string> QvConnectionManager::getQvHostPortComplete(const ordered_json& a) {
  auto& rc = r_.repeaterConfig;
  auto& f = r_.facts;

  // A repeater port: the allocation's number (or numeric text), else the
  // protocol's standard port.
  const auto wss =
      static_cast<int>(boundedAllocationNumber(log_, "wssPort", memberOf(a, "wssPort"), 1, 65535, 443, true));
  const auto ws = static_cast<int>(boundedAllocationNumber(log_, "wsPort", memberOf(a, "wsPort"), 1, 65535, 80, true));
  // The secure pair shares one port and the plain pair the other, so an allocation giving only
  // wssPort 8443 leads to 8443 for Wss and Https and 80 for Ws and Http.
  rc.webSocketPorts = {{RepeaterProtocol::Wss, wss},
                       {RepeaterProtocol::Https, wss},
                       {RepeaterProtocol::Ws, ws},
                       {RepeaterProtocol::Http, ws}};

  // Both lists are recorded even if only one is usable; the missing one is cleared so that no list
  // from an earlier allocation lingers beside a new one. The refusal follows further down.
  const auto hosts = hostList(memberOf(a, "tunnelHostServers"));
  const auto backups = flagList(memberOf(a, "backupRepeaters"));
  if (hosts)
    rc.repeaterAddress = *hosts;
  else
    rc.repeaterAddress.reset();
  if (backups)
    rc.backupRepeaters = *backups;
  else
    rc.backupRepeaters.reset();
  const auto name = memberOf(a, "name");
  if (name.is_null())
    rc.clientUserName.reset();
  else
    rc.clientUserName = net::jsonValueText(nlohmann::json(name));

  rc.protocolSequence = protocolList(memberOf(a, "protocolSequence"));
  if (rc.protocolSequence.empty())
    rc.protocolSequence.assign(DEFAULT_PROTOCOL_SEQUENCE.begin(), DEFAULT_PROTOCOL_SEQUENCE.end());
  // The sequence has just been replaced, so the pool's place in it is restarted here, before any
  // connection is set up from the new order.
  pool_.latestProtocol().restartOrder();

  // Cleared first, so that settings noted for an earlier allocation do not mix with those of this
  // one.
  f.globalSettingsApplied = ordered_json::object();
  logUpdatedGSConfig(r_.identity, r_.switches, r_.hostFilters, r_.facts, r_.cmd.commandConfigs, log_,
                     memberOf(a, "global_settings_applied"));

  // Each application draws a fresh random id, so an allocation obtained on a retry does not reuse
  // the previous one.
  f.uniqueSessionId = boost::uuids::to_string(boost::uuids::random_generator()());

  // A missing, zero or non-numeric value leaves the current setting as it is, which may come from
  // an earlier allocation; the default is passed only as the fallback of the bounds check.
  if (auto v = memberOf(a, "max_parse_length"); isTruthy(v) && v.is_number())
    f.MAX_PARSE_LENGTH = static_cast<int>(boundedAllocationNumber(
        log_, "max_parse_length", v, 1, MAX_PARSE_LENGTH_LIMIT, SessionFacts::DEFAULT_MAX_PARSE_LENGTH));
  // A time-out below a second ends every tunnelled connection right after
  // its SOCKS reply; one above a day keeps dead connections for good.
  if (auto v = memberOf(a, "custom_socket_timeout"); isTruthy(v) && v.is_number())
    f.SOCKET_TIMEOUT = static_cast<int>(boundedAllocationNumber(
        log_, "custom_socket_timeout", v, 1, SOCKET_TIMEOUT_LIMIT_S, SessionFacts::DEFAULT_SOCKET_TIMEOUT));

  if (auto v = memberOf(a, "user_id"); v.is_null())
    f.userId.reset();
  else
    f.userId = nlohmann::json(v);
  if (auto v = memberOf(a, "wexim_log_url"); v.is_string())
    f.weximLogUrl = v.get<std::string>();
  else
    f.weximLogUrl.reset();
  if (auto v = memberOf(a, "full_name"); v.is_null())
    f.fullName.reset();
  else
    f.fullName = net::jsonValueText(nlohmann::json(v));
  if (auto v = memberOf(a, "group_id"); v.is_null())
    f.groupId = 0;
  else
    f.groupId = nlohmann::json(v);

  const auto& cc = r_.cmd.commandConfigs;
  // The token is printed as a mask, so whoever follows this line has to put in their own.
  if (auto id = memberOf(a, "info_log_id"); !id.is_null() && cc.debugUtil.value_or(false) && cc.debugURL) {
    log_.info("To refer this in future, refer: https://" + rc.qvHost + "/local/v1/list/" +
              net::jsonValueText(nlohmann::json(id)) + "?auth_token=" + SECRET_MASK);
    log_.info(std::string(49, '*'));
  }

  // Built after the user name has been taken from this allocation; without a name the host begins
  // with the literal text "undefined".
  rc.localFolderServer =
      (rc.clientUserName ? *rc.clientUserName : std::string("undefined")) + "." + r_.settings.serviceDomain;

  // Only the presence of the key counts here. The object test comes first because the key lookups
  // below rely on it.
  if (!a.is_object() || !a.contains("port")) return "The tunnel allocation names no port";

  // Must precede the set-up of the repeaters, whose connections are counted from zero against the
  // address list stored above.
  connectionProgress = 0;

  if (!hosts || !backups) return "The tunnel allocation names no list of repeaters and their backup flags";
  pool_.utils.setUpNewQvRepeaterConnectionManager(*hosts, *backups);

  // An answer without the key keeps the earlier id, while an explicit null overwrites it.
  if (auto lti = memberOf(a, "lti_id"); a.contains("lti_id")) f.ltiId = nlohmann::json(lti);

  // The flag is raised only when an interval was given, so a first allocation without one leaves
  // it to a later allocation to start the analytics.
  if (!isPostbackTriggered) {
    if (auto interval = analyticsInterval(a)) {
      isPostbackTriggered = true;
      peers_.analytics.startPostbackAnalytics(*interval, memberOf(a, "send_analytic_init") == ordered_json(true));
    }
  }
  return std::nullopt;
}

// Counts the addresses of the last applied allocation, connected or not; 0 when it carried no
// usable list.
size_t QvConnectionManager::repeaterCount() const {
  const auto& addresses = r_.repeaterConfig.repeaterAddress;
  return addresses ? addresses->size() : 0;
}

// Key under which onRepeaterDisconnection remembers that further repeaters were requested. A null
// id maps to "undefined", so all allocations without an id share one key.
std::string QvConnectionManager::ltiKey() const {
  const auto& lti = r_.facts.ltiId;
  return lti.is_null() ? std::string("undefined") : net::jsonText(lti);
}

void QvConnectionManager::onRepeaterConnection() {
  ++connectionProgress;
  const auto total = static_cast<int>(repeaterCount());
  // With four repeaters the first connection reports the minimum and the fourth completion. With a
  // single one only completion is reported, since this test comes first. A repeater that drops and
  // returns brings the count back to the total and reports completion again.
  if (connectionProgress == total) {
    connectionComplete();
  } else if (connectionProgress == 1) {
    minimumConnectionEstablished();
  }
}

void QvConnectionManager::connectionComplete() {
  auto& rc = r_.repeaterConfig;
  const auto latest = pool_.latestProtocol().protocol();
  const bool webSocket = latest && isWebSocket(*latest);
  log_.verbose(webSocket ? "Connecting to Quorvane using WebSocket protocol..."
                         : "Connecting to Quorvane using HTTP(S) protocol...");
  if (webSocket) {
    log_.verbose("Platform supports WebSocket connections.\n");
    // WebSockets work here: later attempts no longer fall back to HTTP.
    std::vector<RepeaterProtocol> narrowed;
    for (const auto p : rc.protocolSequence)
      if (isWebSocket(p)) narrowed.push_back(p);
    // For example Wss, Https, Ws becomes Wss, Ws. The guard keeps the sequence from ever being
    // emptied, which would leave nothing to try.
    if (!narrowed.empty()) rc.protocolSequence = std::move(narrowed);
  }
  peers_.runner.connectionComplete();
}

void QvConnectionManager::minimumConnectionEstablished() { peers_.runner.minimumConnectionEstablished(); }

void QvConnectionManager::onRepeaterDisconnection() {
  // An allocation sets the count back to 0, so a drop reported afterwards must not push it below
  // zero.
  connectionProgress = std::max(connectionProgress - 1, 0);
  const size_t total = repeaterCount();
  log_.verbose(std::to_string(connectionProgress) + " repeaters connected out of " + std::to_string(total));
  if (pool_.resetConnectionPerformedSet.count(ltiKey())) return;
  if (total == 0) return;
  // Each allocation asks for further repeaters at most once.
  if (static_cast<double>(connectionProgress) / static_cast<double>(total) <= 0.4) {
    // Of five repeaters, three left (0.6) is still enough, while two left (0.4) triggers the
    // request. The key is stored whatever becomes of the request, so a failed one is not repeated
    // under the same id.
    resetConnection();
    pool_.resetConnectionPerformedSet.insert(ltiKey());
  }
}

void QvConnectionManager::resetConnection() {
  log_.verbose("Resetting connection for " + std::to_string(::getpid()) +
               " as connected repeaters count is below threshold.");
  // These are the parameters of an ordinary allocation request plus a marker, but the answer is
  // not run through getQvHostPortComplete: the session id, ports and connection count stay as they
  // are.
  ordered_json own = getProxyPortParams(r_, log_, peers_.diagnostics.result());
  own["resetConnection"] = true;
  sendRequestToRails("/proxy/port", "POST", own, [this](RailsReply reply) {
    // A request that failed or ended empty changes nothing; the session carries on with the
    // repeaters it still has.
    if (reply.kind != RailsReply::Kind::Answer) return;
    const auto& answer = reply.result.body;
    if (reply.result.statusCode != 200 || !answer.is_object()) {
      log_.verbose("Quorvane connect response code : " + std::to_string(reply.result.statusCode));
      return;
    }
    auto hosts = hostList(memberOf(answer, "tunnelHostServers"));
    auto flags = flagList(memberOf(answer, "backupRepeaters"));
    // An answer that cannot be applied ends the reset quietly.
    if (!hosts || !flags) return;
    // Has to run before the set-up, or a repeater that already has a manager would get a second
    // one.
    removeAlreadyPresentRepeater(*hosts, *flags);
    pool_.utils.setUpNewQvRepeaterConnectionManager(*hosts, *flags);
    if (auto interval = analyticsInterval(answer))
      peers_.analytics.startPostbackAnalytics(*interval, memberOf(answer, "send_analytic_init") == ordered_json(true));
  });
  ordered_json event;
  event["event_name"] = "reset_connection";
  event["message"] = "Code Reset Request Sent";
  pushEvent(std::move(event));
}

void QvConnectionManager::removeAlreadyPresentRepeater(std::vector<std::string>& hosts, std::vector<bool>& flags) {
  // Works on a copy of the list, so the loop stays valid if restarting a connection alters the
  // pool's own list.
  const auto managers = pool_.repeaterConnections;
  for (const auto& m : managers) {
    if (!m) continue;
    auto it = std::find(hosts.begin(), hosts.end(), m->repeaterAddress);
    if (it == hosts.end()) continue;
    const auto index = static_cast<size_t>(it - hosts.begin());
    hosts.erase(it);
    // Host and flag are removed at the same index to keep the two lists in step: hosts a, b, c
    // with flags 0, 1, 0 and a known b become a, c with 0, 0. The flag list may be shorter than
    // the host list, hence the bound.
    if (index < flags.size()) flags.erase(flags.begin() + static_cast<std::ptrdiff_t>(index));
    // A known repeater that is down (or was closed) starts over from the
    // first protocol.
    if (!m->isConnected()) {
      // The protocol is reset before the new attempt so that the attempt already uses it.
      m->repeaterResetProtocol();
      m->setupNewConnection();
    }
  }
}

// Sweeps up every manager that is not connected, not just the one that gave up, closes it and
// reports each address once. What follows depends on whether any repeater is still connected after
// that.
void QvConnectionManager::repeaterFailureHookFn() {
  std::vector<std::string> failed;
  const auto managers = pool_.repeaterConnections;
  for (const auto& m : managers) {
    if (!m || m->isConnected()) continue;
    closeRepeaterConnection(*m);
    if (std::find(failed.begin(), failed.end(), m->repeaterAddress) == failed.end())
      failed.push_back(m->repeaterAddress);
  }
  if (isConnected()) {
    // The session goes on with the repeaters still connected.
    blackListRepeaterInQvSession(failed, nullptr, nullptr);
    return;
  }
  blackListRepeaterInQvSession(
      failed,
      [this](const ordered_json& body) {
        // A reference into the session's facts, so the count outlasts this call: the first three
        // "retry" answers each request a new allocation, the fourth ends in sessionFailed, as any
        // other action or a failed report does.
        auto& retries = r_.facts.numberOfProxyPortRetry;
        if (memberOf(body, "action") == ordered_json("retry") && retries < MAX_PROXY_PORT_RETRIES) {
          ++retries;
          getPortFromRails(getPortsSuccessDummyCallBack, portsErrorCallback());
          return;
        }
        peers_.runner.sessionFailed();
      },
      [this] { peers_.runner.sessionFailed(); });
}

void QvConnectionManager::closeRepeaterConnection(QvRepeaterConnectionManager& manager) {
  manager.closeRepeaterConnection();
}

void QvConnectionManager::disconnectTunnel() {
  peers_.localSockets.closeSockets();
  // A copy again, since closing a connection may touch the pool's list, which is cleared only once
  // all of them have been closed.
  const auto managers = pool_.repeaterConnections;
  for (const auto& m : managers)
    if (m) closeRepeaterConnection(*m);
  // The next allocation's repeater ids start again at 0.
  pool_.repeaterConnections.clear();
}

bool QvConnectionManager::isConnected() const { return pool_.isConnected(); }

void QvConnectionManager::setupSpecificHosts(const std::optional<std::vector<std::string>>& urls) {
  auto& rc = r_.repeaterConfig;
  if (!urls) {
    // The hosts added before stay forwarded in the list.
    rc.forwardSpecificHosts.reset();
    return;
  }
  // Set even for an empty list; only an absent list switches the marking off.
  rc.forwardSpecificHosts = true;
  auto removeFirst = [](std::string& text, const std::string& part) {
    if (auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  };
  for (std::string host : *urls) {
    removeFirst(host, "http://");
    removeFirst(host, "https://");
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));
    for (const char* port : {"80", "443"}) {
      // Host and port are compared as exact text, so repeated calls with the same URLs add no
      // second entry.
      const bool known = std::any_of(rc.localHosts.begin(), rc.localHosts.end(),
                                     [&](const LocalHostEntry& e) { return e.host == host && e.port == port; });
      if (!known) rc.localHosts.push_back({host, port, "0"});
    }
  }
}

}  // namespace qv
