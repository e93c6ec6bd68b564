#pragma once
// The command-line parser: reads every "--" argument by the flag table's
// options and collects everything else as positional arguments.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/FlagTable.hpp"

namespace qv {

// A positional argument and its index in the parsed argument list (so that
// callers can tell what stood before it).
struct Positional {
  std::string text;
  size_t index = 0;
};
using Positionals = std::vector<Positional>;

struct ParseResult {
  // One member per key that received a value or a preset, under the name and
  // the alias alike: texts, booleans, numbers or lists of texts.
  nlohmann::json values = nlohmann::json::object();
  Positionals positionals;  // "_"

  const nlohmann::json* get(std::string_view key) const;
  // The flag stands in the result, also with an empty value.
  bool given(std::string_view key) const { return get(key) != nullptr; }
  // The flag has a value that is not empty (and, for a switch, true).
  bool isSet(std::string_view key) const;
  bool isTrue(std::string_view key) const;
  // The value as text ("" when absent); numbers in their shortest form.
  std::string text(std::string_view key) const;
  std::optional<std::string> optText(std::string_view key) const;
  std::vector<std::string> list(std::string_view key) const;
};

ParseResult parseCommandLine(const std::vector<std::string>& args, const ParserOptions& options);

// A numeric text in the parser's sense: an optional sign, digits with an
// optional fraction or a fraction alone, an optional exponent with "e"; or
// "0x" and hexadecimal digits.
std::optional<double> parseNumericText(std::string_view text);
// The leading integer of a text (decimal, or hexadecimal after "0x"); nothing
// when no digit leads. Blanks before it and a sign are allowed.
std::optional<double> parseLeadingInteger(std::string_view text);
// A number as the shortest text that reads back as the same number.
std::string numberText(double value);
// A parsed value as text: texts as they are, numbers in their shortest form,
// booleans as "true"/"false", lists joined with ",".
std::string valueText(const nlohmann::json& value);

}  // namespace qv
