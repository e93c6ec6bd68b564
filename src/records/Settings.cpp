#include "records/Settings.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv {

namespace {

void take(const nlohmann::json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) into = it->get<std::string>();
}

void take(const nlohmann::json& j, const char* key, long& into) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer() && it->get<long>() > 0) into = it->get<long>();
}

// A non-empty list of non-empty texts; anything else keeps the default.
void take(const nlohmann::json& j, const char* key, std::vector<std::string>& into) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty()) return;
  std::vector<std::string> values;
  for (const auto& v : *it) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
    values.push_back(v.get<std::string>());
  }
  into = std::move(values);
}

// A TCP port; anything else keeps the default.
void takePort(const nlohmann::json& j, const char* key, int& into) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return;
  const auto v = it->get<long long>();
  if (v >= 1 && v <= 65535) into = static_cast<int>(v);
}

// A whole number of milliseconds within [min, max]; anything else keeps the default.
void takeMillis(const nlohmann::json& j, const char* key, int& into, int min, int max) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return;
  const auto v = it->get<long long>();
  if (v >= min && v <= max) into = static_cast<int>(v);
}

}  // namespace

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

std::string Settings::pathInFolder(const std::string& executableDir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return executableDir + "/" + path;
}

Settings Settings::load(const std::string& executableDir, const std::vector<std::string>& args) {
  Settings s;
  std::string path = filePath(executableDir, args);
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::ostringstream text;
  text << in.rdbuf();
  if (s.applyJson(text.str())) s.loadedFrom = path;
  return s;
}

bool Settings::applyJson(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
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
  takePort(j, "control_http_port", controlHttpPort);
  takePort(j, "control_https_port", controlHttpsPort);
  take(j, "control_tls_cert_file", controlTlsCertFile);
  take(j, "control_tls_key_file", controlTlsKeyFile);
  take(j, "installer_pipe_path", installerPipePath);
  take(j, "help_example_host", helpExampleHost);
  take(j, "help_example_internal_site", helpExampleInternalSite);
  take(j, "help_example_domain", helpExampleDomain);
  take(j, "docker_env_path", dockerEnvPath);
  take(j, "cgroup_path", cgroupPath);
  take(j, "system_ca_file", systemCaFile);
  take(j, "pac_evaluation_timeout_ms", pacEvaluationTimeoutMs);
  take(j, "pac_memory_limit_bytes", pacMemoryLimitBytes);
  takeMillis(j, "repeater_ping_interval_ms", repeaterPingIntervalMs, 100, 3600000);
  takeMillis(j, "repeater_retry_interval_ms", repeaterRetryIntervalMs, 10, 3600000);
  takeMillis(j, "relay_idle_check_ms", relayIdleCheckMs, 10, 3600000);
  takeMillis(j, "service_request_timeout_ms", serviceRequestTimeoutMs, 100, 3600000);
  takeMillis(j, "service_retry_unit_ms", serviceRetryUnitMs, 1, 60000);
  return true;
}

}  // namespace qv
