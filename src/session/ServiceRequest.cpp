#include "session/ServiceRequest.hpp"

#include "net/UrlText.hpp"

namespace qv {

namespace {

std::string dumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string paramText(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "undefined";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return net::numberText(value.get<double>());
  if (value.is_array()) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      // Inside a list a missing item reads as nothing.
      if (!value[i].is_null()) out += paramText(value[i]);
    }
    return out;
  }
  return dumpJson(value);
}

std::string formEncode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

EncodedServiceRequest encodeServiceRequest(std::string_view method, std::string_view path,
                                           const nlohmann::ordered_json& params) {
  EncodedServiceRequest out;
  out.target = std::string(path);
  if (method == "GET") {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    std::string query;
    for (const auto& [name, value] : params.items()) {
      if (name == "key" || name == "auth_token") {
        if (!value.is_null()) body[name] = value;
        continue;
      }
      if (!query.empty()) query += '&';
      query += formEncode(name) + "=" + formEncode(paramText(value));
    }
    if (!query.empty()) out.target += "?" + query;
    out.body = dumpJson(body);
    return out;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [name, value] : params.items())
    if (!value.is_null()) body[name] = value;
  out.body = dumpJson(body);
  return out;
}

}  // namespace qv
