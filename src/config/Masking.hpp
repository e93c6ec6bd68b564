#pragma once
// Hiding sensitive values wherever an argument list is shown.

#include <string>
#include <vector>

namespace qv {

// The mask that stands for a secret in logs, events and reported command lines.
inline constexpr const char* SECRET_MASK = "i!$?l-htzulmcv-nkc";

// The arguments joined by blanks for the process title, each sensitive value
// shown as "***".
std::string redactInfoFromPS(const std::vector<std::string>& args);

}  // namespace qv
