/*
 * Removes credentials from request URLs and JSON records. Both entry points work in two passes:
 * first by name, on query parameters or object members, then by known secret values over the
 * result. The name pass catches a mistyped password the process does not know; the value pass
 * catches a known secret that stands under some other name.
 */
#include "dashboard/DashboardSecrets.hpp"

#include <algorithm>
#include <array>

#include "logging/SecretText.hpp"

namespace qv::dashboard {

namespace {

std::string secretsLowered(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names compared in lower case without "-" and "_".
constexpr std::array<std::string_view, 12> SECRET_NAMES{
    "key",          "accesskey",     "authtoken",          "password", "pass", "proxypass", "localproxypass",
    "ntlmpassword", "proxypassword", "localproxypassword", "secret",   "token"};

void maskMembers(nlohmann::ordered_json& value, int depth) {
  if (depth > 64) return;
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // Flags and nulls stay readable; an object or list under such a name is entered and judged
      // by its own member names.
      if (isSecretFieldName(name) && (member.is_string() || member.is_number())) {
        member = SECRET_MASK;
      } else {
        maskMembers(member, depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskMembers(element, depth + 1);
  }
}

}  // namespace

bool isSecretFieldName(std::string_view name) {
  const std::string n = secretsLowered(name);
  // The whole name must match: "Proxy-Password" and "auth_token" do, "tokens" does not.
  return std::find(SECRET_NAMES.begin(), SECRET_NAMES.end(), n) != SECRET_NAMES.end();
}

std::string maskedRequestUrl(std::string_view target, const std::vector<std::string>& secrets) {
  std::string out(target);
  const auto query = out.find('?');
  if (query != std::string::npos) {
    std::string rebuilt = out.substr(0, query + 1);
    size_t at = query + 1;
    // Pieces are copied back in order with their separators: "?a=1&token=x&b" loses just the x,
    // and the loop ends once the position passes size().
    while (at <= out.size()) {
      auto end = out.find('&', at);
      if (end == std::string::npos) end = out.size();
      std::string piece = out.substr(at, end - at);
      const auto eq = piece.find('=');
      if (eq != std::string::npos && isSecretFieldName(piece.substr(0, eq)))
        piece = piece.substr(0, eq + 1) + SECRET_MASK;
      rebuilt += piece;
      if (end < out.size()) rebuilt += '&';
      at = end + 1;
    }
    out = std::move(rebuilt);
  }
  return maskSecretsInText(out, secrets);
}

void maskRequestSecrets(nlohmann::ordered_json& value, const std::vector<std::string>& secrets) {
  maskMembers(value, 0);
  maskSecretsInJson(value, secrets);
}

}  // namespace qv::dashboard
