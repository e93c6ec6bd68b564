#include "logging/SecretText.hpp"

namespace qv {

std::string maskSecretsInText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The longest secret that starts here, so that one secret inside another
    // leaves nothing of the longer one behind.
    size_t matched = 0;
    for (const auto& s : secrets)
      if (!s.empty() && s.size() > matched && text.substr(i, s.size()) == s) matched = s.size();
    if (matched) {
      out += SECRET_MASK;
      i += matched;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void maskSecretsInJson(nlohmann::ordered_json& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  if (value.is_string()) {
    value = maskSecretsInText(value.get_ref<const std::string&>(), secrets);
  } else if (value.is_structured()) {
    for (auto& item : value) maskSecretsInJson(item, secrets);
  }
}

}  // namespace qv
