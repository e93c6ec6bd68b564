#pragma once
// Hiding sensitive values wherever an argument list is shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The mask that stands for a secret in logs, events and reported command lines.
inline constexpr const char* SECRET_MASK = "i!$?l-htzulmcv-nkc";
// The mask of the process title.
inline constexpr const char* TITLE_MASK = "***";

// Every argument form that can carry a secret, in the order of the flag table:
// "-" and the short code, "--" and the name, "--" and the alias, and the older
// single-dash forms.
const std::vector<std::string>& getSensitiveFlags();

// A copy of the list with every secret replaced by the mask: the argument
// after a sensitive form (when not empty), the value of a sensitive "--" form
// written with "=", and the argument taken as the positional key. The list
// keeps its length and order.
std::vector<std::string> maskArgs(const std::vector<std::string>& args, std::string_view mask,
                                  std::optional<size_t> positionalKeyIndex = std::nullopt);

// Whether masking would hide the argument at this index.
bool isMaskedPosition(const std::vector<std::string>& args, size_t index,
                      std::optional<size_t> positionalKeyIndex = std::nullopt);

// The arguments joined by blanks for the process title, each sensitive value
// shown as "***".
std::string redactInfoFromPS(const std::vector<std::string>& args,
                             std::optional<size_t> positionalKeyIndex = std::nullopt);

}  // namespace qv
