/*
 * Decodes the proxy discovery record from its environment variable, afresh on each call. The
 * credentials look-up builds on the same parse: it asks for the full record and uses it only in
 * the state that stands for a proxy with credentials.
 */
#include "records/DetectedProxySettings.hpp"

#include "net/JsonText.hpp"
#include "platform/System.hpp"

namespace qv {

namespace {

std::string stringField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json getProxySettingsFromEnv(bool withCredentials) {
  auto text = platform::getEnv("DETECTED_PROXY_SETTINGS");
  if (!text) return nlohmann::json::object();
  auto record = net::parseJson(*text, false);
  if (record.is_discarded()) return {{"error", "JSON parse error in code"}, {"platform", platform::platformName()}};
  if (!withCredentials && record.is_object()) {
    record.erase("user");
    record.erase("password");
  }
  return record;
}

std::optional<DiscoveredCredentials> discoveredProxyCredentials() {
  auto record = getProxySettingsFromEnv(true);
  // A missing state reads as -1, which matches no state, so both the empty record and the error
  // record give nullopt.
  if (!record.is_object() || record.value("state", -1) != AUTO_PROXY_STATES::ENABLED_WITH_AUTH) return std::nullopt;
  // A field that is absent or not text becomes an empty string.
  return DiscoveredCredentials{stringField(record, "user"), stringField(record, "password")};
}

}  // namespace qv
