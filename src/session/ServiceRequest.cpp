#include "session/ServiceRequest.hpp"

#include <cctype>

#include "net/UrlText.hpp"

namespace qv {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string dumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string xhrProtocol(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "https://";
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "https://";
      port = rest.substr(1);
      if (!allDigits(port)) return "https://";
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!allDigits(port)) return "https://";
  }
  for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"})
    if (equalsNoCase(name, local)) return "http://";
  return "https://";
}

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
