/*
 * Lays the values of a JSON file over the built-in defaults. load starts from a default object,
 * has filePath work out the file from the arguments and hands the text to applyJson, which passes
 * each known key to a helper that checks type and range. A value that fails its check leaves its
 * own field alone and does not stop the others.
 */
#include "records/Settings.hpp"

#include <nlohmann/json.hpp>

#include "net/JsonText.hpp"
#include "platform/System.hpp"

namespace qv {

namespace {

// An empty text counts as not set, so a file cannot blank out a default.
void take(const nlohmann::json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) into = it->get<std::string>();
}

// A whole number within [min, max]; anything else keeps the default.
template <class T>
void takeWithin(const nlohmann::json& j, const char* key, T& into, long long min, long long max) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Large unsigned values are compared before the conversion, because 18446744073709551615 does
  // not fit a long long; the cast needs max to be non-negative. A number written as 5000.0 is no
  // integer here and is ignored.
  if (it->is_number_unsigned()) {
    if (it->get<unsigned long long>() > static_cast<unsigned long long>(max)) return;
  } else if (!it->is_number_integer()) {
    return;
  }
  const auto v = it->get<long long>();
  if (v >= min && v <= max) into = static_cast<T>(v);
}

// A non-empty list of non-empty texts; anything else keeps the default.
void take(const nlohmann::json& j, const char* key, std::vector<std::string>& into) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty()) return;
  // Collected apart, so that one bad item rejects the whole list instead of leaving it half
  // replaced.
  std::vector<std::string> values;
  for (const auto& v : *it) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
    values.push_back(v.get<std::string>());
  }
  into = std::move(values);
}

}  // namespace

// The last --conf wins, in either spelling, and a bare one at the end is ignored. With the folder
// /opt/q, "--conf=/etc/a.json" gives /opt/q/etc/a.json.
std::string Settings::filePath(const std::string& executableDir, const std::vector<std::string>& args) {
  std::string name = "qv_local.json";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--conf" && i + 1 < args.size()) {
      name = args[i + 1];
    } else if (args[i].rfind("--conf=", 0) == 0) {
      name = args[i].substr(7);
    }
  }
  // The name is always taken inside the executable's folder, even when it
  // begins with "/".
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  return executableDir + "/" + name;
}

// An empty path stays empty, so a setting that names no file does not turn into the folder itself.
std::string Settings::pathInFolder(const std::string& executableDir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return executableDir + "/" + path;
}

Settings Settings::load(const std::string& executableDir, const std::vector<std::string>& args) {
  Settings s;
  std::string path = filePath(executableDir, args);
  const auto file = platform::readSmallFile(path, MAX_FILE_BYTES);
  // loadedFrom is set only once the text has proved to be a JSON object, so a malformed file
  // leaves it empty, as a missing one does.
  if (file.status == platform::SmallFile::Status::Read && s.applyJson(file.text)) s.loadedFrom = path;
  return s;
}

// Absent keys keep the object's present values. True means the text was an object, not that any
// value was accepted.
bool Settings::applyJson(const std::string& text) {
  auto j = net::parseJson(text, false);
  if (j.is_discarded() || !j.is_object()) return false;
  take(j, "quorvane_server", quorvaneServer);
  take(j, "enterprise_server", enterpriseServer);
  take(j, "web_host", webHost);
  take(j, "docs_host", docsHost);
  take(j, "service_domain", serviceDomain);
  take(j, "support_address", supportAddress);
  take(j, "event_host", eventHost);
  take(j, "loopback_alias_host", loopbackAliasHost);
  take(j, "loopback_alias_host_alt", loopbackAliasHostAlt);
  take(j, "allowed_web_origins", allowedWebOrigins);
  take(j, "fallback_web_origin", fallbackWebOrigin);
  take(j, "staging_web_domain", stagingWebDomain);
  take(j, "web_analytics_host", webAnalyticsHost);
  takeWithin(j, "control_http_port", controlHttpPort, 1, 65535);
  takeWithin(j, "control_https_port", controlHttpsPort, 1, 65535);
  take(j, "control_tls_cert_file", controlTlsCertFile);
  take(j, "control_tls_key_file", controlTlsKeyFile);
  take(j, "installer_pipe_path", installerPipePath);
  take(j, "help_example_host", helpExampleHost);
  take(j, "help_example_internal_site", helpExampleInternalSite);
  take(j, "help_example_domain", helpExampleDomain);
  take(j, "docker_env_path", dockerEnvPath);
  take(j, "cgroup_path", cgroupPath);
  take(j, "system_ca_file", systemCaFile);
  takeWithin(j, "pac_evaluation_timeout_ms", pacEvaluationTimeoutMs, 1, MAX_PAC_EVALUATION_TIMEOUT_MS);
  takeWithin(j, "pac_memory_limit_bytes", pacMemoryLimitBytes, MIN_PAC_MEMORY_LIMIT_BYTES, MAX_PAC_MEMORY_LIMIT_BYTES);
  takeWithin(j, "repeater_ping_interval_ms", repeaterPingIntervalMs, 100, 3600000);
  takeWithin(j, "repeater_retry_interval_ms", repeaterRetryIntervalMs, 10, 3600000);
  takeWithin(j, "relay_idle_check_ms", relayIdleCheckMs, 10, 3600000);
  takeWithin(j, "service_request_timeout_ms", serviceRequestTimeoutMs, 100, 3600000);
  takeWithin(j, "service_retry_unit_ms", serviceRetryUnitMs, 1, 60000);
  // The default 0 lies outside this range, so the automatic limit is had by leaving the key out.
  takeWithin(j, "max_fork_processes", maxForkProcesses, 1, 1000);
  take(j, "update_public_key", updatePublicKey);
  takeWithin(j, "update_download_timeout_ms", updateDownloadTimeoutMs, 100, 3600000);
  takeWithin(j, "debug_request_timeout_ms", debugRequestTimeoutMs, 10, 3600000);
  // The cap of 59000 keeps this and the next wait under the dashboard's default limit of 60000 ms.
  takeWithin(j, "debug_route_limit_ms", debugRouteLimitMs, 10, 59000);
  takeWithin(j, "debug_repeater_wait_ms", debugRepeaterWaitMs, 10, 59000);
  takeWithin(j, "instance_stop_wait_ms", instanceStopWaitMs, 10, 600000);
  takeWithin(j, "dashboard_request_timeout_ms", dashboardRequestTimeoutMs, 10, 3600000);
  takeWithin(j, "browser_open_wait_ms", browserOpenWaitMs, 0, 3600000);
  return true;
}

}  // namespace qv
