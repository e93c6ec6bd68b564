#include "dashboard/DebugRequestRecord.hpp"

#include <cctype>

namespace qv::dashboard {

namespace {

template <class Json>
bool debugRecordGiven(const Json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    return d == d && d != 0.0;
  }
  if (value.is_number()) return value.template get<long long>() != 0;
  if (value.is_string()) return !value.template get_ref<const typename Json::string_t&>().empty();
  return true;
}

const nlohmann::json& debugRecordMember(const nlohmann::json& object, const char* name) {
  static const nlohmann::json missing;
  if (!object.is_object()) return missing;
  auto it = object.find(name);
  return it == object.end() ? missing : *it;
}

std::string debugRecordLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

DebugRecord newDebugRecord() {
  DebugRecord record = DebugRecord::object();
  record["error_code"] = nullptr;
  record["error_message"] = nullptr;
  return record;
}

void setDebugError(DebugRecord& record, const DebugError& error) {
  setDebugError(record, std::string(error.code), std::string(error.message));
}

void setDebugError(DebugRecord& record, std::string code, std::string message) {
  record["error_code"] = std::move(code);
  record["error_message"] = std::move(message);
}

bool hasDebugError(const DebugRecord& record) {
  auto it = record.find("error_code");
  return it != record.end() && !it->is_null();
}

bool isGiven(const nlohmann::json& value) { return debugRecordGiven(value); }
bool isGiven(const nlohmann::ordered_json& value) { return debugRecordGiven(value); }

DebugRecord validateUrlDebugConfig(const nlohmann::json& url, const nlohmann::json& debugConfig,
                                   std::optional<DebugRecord> record) {
  DebugRecord r = record ? std::move(*record) : newDebugRecord();
  // Only a text can name a URL; anything else is as good as none.
  if (!url.is_string() || url.get_ref<const std::string&>().empty()) setDebugError(r, debugerrors::InvalidUrl);
  if (!isGiven(debugConfig)) setDebugError(r, debugerrors::InvalidInput);
  return r;
}

bool forceProxyAsked(const nlohmann::json& debugConfig) {
  return isGiven(debugRecordMember(debugConfig, "forceProxy"));
}

std::optional<ProxyRecord> getProxyParams(const std::map<std::string, std::string>& query) {
  auto given = [&query](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto host = given("proxyHost");
  auto port = given("proxyPort");
  if (!host || !port) return std::nullopt;
  ProxyRecord proxy;
  proxy.type = ProxyRecord::Type::HostPort;
  proxy.host = *host;
  proxy.port = *port;
  proxy.username = given("proxyUser");
  proxy.password = given("proxyPass");
  return proxy;
}

std::string withHttpScheme(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "http://" + std::string(url);
}

bool namesThisMachine(std::string_view url) {
  for (auto name : DEFAULT_EXCLUDES)
    if (url.find(name) != std::string_view::npos) return true;
  return false;
}

nlohmann::ordered_json responseHeaderRecord(const net::HeaderList& headers) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const auto& [rawName, value] : headers) {
    const std::string name = debugRecordLower(rawName);
    auto it = record.find(name);
    if (name == "set-cookie") {
      if (it == record.end()) record[name] = nlohmann::ordered_json::array();
      record[name].push_back(value);
    } else if (it == record.end()) {
      record[name] = value;
    } else {
      *it = it->get<std::string>() + ", " + value;
    }
  }
  return record;
}

DebugRecord repeaterAnswerRecord(const nlohmann::ordered_json& answer) {
  DebugRecord record = DebugRecord::object();
  record["success"] = true;
  if (!answer.is_object()) return record;
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (it.key() == "uuid") continue;
    record[it.key()] = it.value();
  }
  return record;
}

}  // namespace qv::dashboard
