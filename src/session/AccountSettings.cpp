/*
 * Carries the settings an account enforces into the run's records and describes them in a text for
 * the user. Each value is decoded and stored in the session facts, and the proxy and force
 * switches are set on the way. The host filters come last, since they are built from the stored
 * values rather than from the argument. The text is returned in every process but logged by the
 * main one alone.
 */
#include "session/AccountSettings.hpp"

#include "config/AccountSettingFlags.hpp"
#include "config/HostPatterns.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "net/UrlText.hpp"
#include "records/CommandConfigs.hpp"
#include "records/HostFilters.hpp"
#include "records/RunIdentity.hpp"
#include "records/TunnelSwitches.hpp"
#include "session/ServiceParams.hpp"

namespace qv {

namespace {

// Null means the setting has no flag: it is then applied and stored but not listed in the text.
// The pointer leads into the table, which must outlive its use.
const std::string* flagOf(const std::string& setting) {
  for (const auto& [name, flag] : GS_PARAM_TO_FLAG())
    if (name == setting) return &flag;
  return nullptr;
}

// A setting's value: the JSON it holds when it is a JSON text, else itself.
nlohmann::ordered_json parsedValue(const nlohmann::ordered_json& value) {
  // The text "true" becomes a boolean and "8080" a number, while "a.com,b.com" is no JSON and
  // stays a text.
  if (value.is_string()) {
    auto parsed = net::parseJson<nlohmann::ordered_json>(value.get_ref<const std::string&>(), false);
    if (!parsed.is_discarded()) return parsed;
  }
  return value;
}

std::string shownValue(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return net::jsonValueText(nlohmann::json(value));
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (i) out += ' ';
    out += "\"" + net::jsonValueText(nlohmann::json(value[i])) + "\"";
  }
  return out;
}

// The items of a host-filter setting: a comma-separated text, or the items
// of a list.
std::vector<std::string> filterItems(const nlohmann::ordered_json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(net::jsonValueText(nlohmann::json(item)));
    return items;
  }
  const std::string text = net::jsonValueText(nlohmann::json(value));
  size_t start = 0;
  for (;;) {
    // Items are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and a text without a
    // comma gives itself as the one item.
    size_t at = text.find(',', start);
    items.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return items;
    start = at + 1;
  }
}

// Tells a filter with nothing in it from a real one; numbers and booleans count as real.
bool isEmptyFilter(const nlohmann::ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array()) return value.empty();
  return false;
}

}  // namespace

std::string logUpdatedGSConfig(const RunIdentity& run, TunnelSwitches& switches, HostFilters& filters,
                               SessionFacts& facts, CommandConfigs& configs, QvLogger& log,
                               const nlohmann::ordered_json& settings) {
  if (!settings.is_object() || settings.empty()) return {};
  auto& cc = configs;
  // Host and port count only as a pair. One alone changes no proxy, and the loop below neither
  // stores nor shows it. The check also guards the const lookups by key, which need the key to
  // exist.
  const bool proxyPair = settings.contains("proxy_host") && settings.contains("proxy_port");
  if (proxyPair) {
    // The proxy of local forwarding; the process's own outgoing routing
    // installed at start-up stays as it is.
    switches.setUpProxy = true;
    cc.cmdLineProxy = "--proxy-host";
    ProxyRecord proxy;
    proxy.type = ProxyRecord::Type::HostPort;
    proxy.host = net::jsonValueText(nlohmann::json(settings["proxy_host"]));
    proxy.port = nlohmann::json(settings["proxy_port"]);
    cc.proxy = std::move(proxy);
  }

  std::string text = "Based on your account configuration, your updated configuration is:\n";
  for (const auto& [name, raw] : settings.items()) {
    if ((name == "proxy_host" || name == "proxy_port") && !proxyPair) continue;
    auto value = parsedValue(raw);
    facts.globalSettingsApplied[name] = value;
    const std::string shown = shownValue(value);
    if (const std::string* flag = flagOf(name)) text += "* " + *flag + " " + shown + "\n";
    // The decoded value is tested, so the text "false" arrives as a boolean. A falsy value
    // switches the mode off, even if the command line had set it.
    if (name == "force_proxy") switches.forceProxy = isTruthy(value);
    if (name == "force_local") switches.forwardAllHosts = isTruthy(value);
  }

  // Reads the stored settings, so a filter kept from an earlier call is applied again even when
  // this one does not name it. An empty or absent filter leaves the present matchers in place.
  auto applyFilter = [&](const char* name, std::vector<HostRegex>& regexes, std::vector<Ipv4Subnet>& subnets) {
    auto it = facts.globalSettingsApplied.find(name);
    if (it == facts.globalSettingsApplied.end() || isEmptyFilter(*it)) return;
    // Only the items that pass the safety check, replacing the command line's.
    QvUtils::buildHostMatchers(log, filterItems(*it), regexes, subnets);
  };
  applyFilter("include_hosts", filters.hostAllowedRegexes, filters.hostAllowedSubnets);
  applyFilter("exclude_hosts", filters.hostDisallowedRegexes, filters.hostDisallowedSubnets);

  text += "Please contact your administrator or Quorvane support in case you see any discrepancies.\n\n";
  if (run.isMainProcess) log.infoLevel(text);
  return text;
}

}  // namespace qv
