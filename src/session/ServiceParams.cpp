#include "session/ServiceParams.hpp"

#include <cmath>
#include <sstream>

#include "config/Masking.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "platform/HostInfo.hpp"

namespace qv {

nlohmann::ordered_json memberOf(const nlohmann::ordered_json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it == record.end() ? nlohmann::ordered_json(nullptr) : *it;
}

namespace {

template <class J>
bool truthy(const J& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number()) {
    const double d = value.template get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (value.is_string()) return !value.template get_ref<const std::string&>().empty();
  return true;
}

nlohmann::ordered_json accountSetting(const SessionRecords& records, const char* name) {
  return memberOf(records.facts.globalSettingsApplied, name);
}

// A host filter: the account's setting when it gives one, else the accepted
// patterns of the command line (none given reads as missing).
nlohmann::ordered_json hostFilter(const SessionRecords& records, const char* setting,
                                  const std::vector<std::string>& given) {
  auto account = accountSetting(records, setting);
  if (!account.is_null()) return account;
  if (given.empty()) return nullptr;
  return given;
}

nlohmann::ordered_json optionalText(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

}  // namespace

bool isTruthy(const nlohmann::json& value) { return truthy(value); }
bool isTruthy(const nlohmann::ordered_json& value) { return truthy(value); }

nlohmann::ordered_json apiParamsToQuorvane(const SessionRecords& records) {
  const auto& rc = records.repeaterConfig;
  nlohmann::ordered_json p;
  p["username"] = optionalText(rc.userName);
  const std::string& credential = records.keys.accessKey().credential();
  p["key"] = credential;
  p["version"] = records.identity.appVersion ? nlohmann::ordered_json(*records.identity.appVersion)
                                             : nlohmann::ordered_json(nullptr);
  p["auth_token"] = credential;
  p["tunnel"] = records.identity.browserName;
  p["consistent_version"] = CONSISTENT_VERSION;
  p["localServer"] = records.switches.localServerFlag;
  p["proxy_type"] = "privoxy";
  const bool forceLocal =
      truthy(accountSetting(records, "force_local")) || records.switches.forwardAllHosts.value_or(false);
  p["force_local"] = forceLocal ? "true" : "false";
  auto accountForceProxy = accountSetting(records, "force_proxy");
  p["forceProxy"] = truthy(accountForceProxy) ? accountForceProxy : nlohmann::ordered_json(records.switches.forceProxy);
  p["host_only"] = records.switches.hostOnly;
  p["include_hosts"] = hostFilter(records, "include_hosts", records.cmd.commandConfigs.includeHosts);
  p["exclude_hosts"] = hostFilter(records, "exclude_hosts", records.cmd.commandConfigs.excludeHosts);
  return p;
}

std::string hideKeyCmdlineArgs(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(' ', start);
    words.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "-k" || words[i] == "--key" || words[i] == "-key") && !words[i + 1].empty())
      words[i + 1] = SECRET_MASK;
  }
  return joinArgs(words);
}

std::string reportedCommandLine(const CommandLineProcessor& cmd) {
  return hideKeyCmdlineArgs(joinArgs(maskArgs(cmd.cmdLineArray, SECRET_MASK, cmd.positionalKeyIndex)));
}

nlohmann::ordered_json getProxyPortParams(const SessionRecords& records, QvLogger& log,
                                          const nlohmann::ordered_json& diagnostics) {
  const auto& cc = records.cmd.commandConfigs;
  nlohmann::ordered_json p;
  std::string hostports;
  for (const auto& h : records.repeaterConfig.localHosts) {
    for (const std::string* part : {&h.host, &h.port, &h.ssl}) {
      if (!hostports.empty()) hostports += ',';
      hostports += *part;
    }
  }
  p["hostports"] = hostports;
  if (cc.forcedRepeater && !cc.forcedRepeater->empty()) p["repeater"] = *cc.forcedRepeater;
  if (records.switches.customRepeater && !records.switches.customRepeater->empty())
    p["customRepeater"] = *records.switches.customRepeater;
  nlohmann::ordered_json info;
  info["cmdLineArgs"] = reportedCommandLine(records.cmd);
  info["source"] = records.analytics.SOURCE;
  info["authenticationSource"] = records.analytics.AUTHENTICATION_SOURCE;
  info["action"] = records.analytics.ACTION;
  if (records.identity.machineId) info["identifier"] = *records.identity.machineId;
  p["infoJson"] = std::move(info);
  p["semanticVersion"] = records.identity.semanticBinaryVersion
                             ? nlohmann::ordered_json(*records.identity.semanticBinaryVersion)
                             : nlohmann::ordered_json(nullptr);
  if (cc.logCmdParams.value_or(false)) {
    p["cmdLineParams"] = cc.cmdParams ? nlohmann::ordered_json(*cc.cmdParams) : nlohmann::ordered_json(nullptr);
    p["localIPs"] = net::jsonText(platform::getLocalIPAddresses());
    p["systemParams"] = net::jsonText(platform::getSystemParams());
    const bool diagnosticsRun = cc.debugUtil.value_or(false) && cc.debugURL && !cc.debugURL->empty();
    if (diagnosticsRun && !diagnostics.is_null()) {
      log.verbose("Posting --debug-utility results to " + records.settings.webHost);
      p["debug_params"] = diagnostics;
    }
  }
  if (records.identity.skipVersionUpdate) p["skipVersionUpdate"] = true;
  return p;
}

}  // namespace qv
