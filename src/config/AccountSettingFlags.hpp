#pragma once
// The settings an account can enforce and the flag each one stands for:
// the session applies them, and reported command lines show them as flags.

#include <string>
#include <utility>
#include <vector>

namespace qv {

// Each account setting and the flag it overrides, in this order.
const std::vector<std::pair<std::string, std::string>>& GS_PARAM_TO_FLAG();

}  // namespace qv
