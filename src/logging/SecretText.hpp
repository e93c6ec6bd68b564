#pragma once
// Secret values hidden inside texts and records before they leave the
// process (events, shipped logs).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The mask that stands for a secret in logs, events and reported command lines.
inline constexpr const char* SECRET_MASK = "i!$?l-htzulmcv-nkc";

// Replaces every occurrence of any of `secrets` inside the text by the mask.
std::string maskSecretsInText(std::string_view text, const std::vector<std::string>& secrets);
// The same for every text value of a JSON record (names are left alone).
void maskSecretsInJson(nlohmann::ordered_json& value, const std::vector<std::string>& secrets);

}  // namespace qv
