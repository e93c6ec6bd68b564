#include "config/Masking.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::array<std::string_view, 12> SENSITIVE_FORMS{
    "-k",          "--key",          "--proxyUser",      "--proxy-user",     "--proxyPass",    "--proxy-pass",
    "--localProxyUser", "--local-proxy-user", "--localProxyPass", "--local-proxy-pass", "--ntlm-username",
    "--ntlm-password"};

bool isSensitiveForm(std::string_view arg) {
  return std::find(SENSITIVE_FORMS.begin(), SENSITIVE_FORMS.end(), arg) != SENSITIVE_FORMS.end();
}

}  // namespace

std::string redactInfoFromPS(const std::vector<std::string>& args) {
  std::string out;
  bool maskNext = false;
  for (const auto& arg : args) {
    std::string shown = arg;
    if (maskNext) {
      shown = "***";
      maskNext = false;
    } else if (isSensitiveForm(arg)) {
      maskNext = true;
    } else if (auto eq = arg.find('='); eq != std::string::npos && isSensitiveForm(std::string_view(arg).substr(0, eq))) {
      shown = arg.substr(0, eq + 1) + "***";
    }
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

}  // namespace qv
