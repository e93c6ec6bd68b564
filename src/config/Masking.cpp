#include "config/Masking.hpp"

#include <algorithm>

#include "config/FlagTable.hpp"

namespace qv {

namespace {

// Older single-dash forms that carry a sensitive row's value.
struct LegacyForm {
  const char* row;
  const char* form;
};
constexpr LegacyForm LEGACY_SENSITIVE_FORMS[] = {{"key", "-key"},
                                                 {"proxyUser", "-proxyUser"},
                                                 {"proxyPass", "-proxyPass"},
                                                 {"localProxyUser", "-localProxyUser"},
                                                 {"localProxyPass", "-localProxyPass"}};

bool isSensitiveForm(std::string_view arg) {
  const auto& forms = getSensitiveFlags();
  return std::find(forms.begin(), forms.end(), arg) != forms.end();
}

// "--key=value": the position of "=" when the part before it is a sensitive
// "--" form.
std::optional<size_t> sensitiveEqualsForm(std::string_view arg) {
  if (arg.substr(0, 2) != "--") return std::nullopt;
  auto eq = arg.find('=');
  if (eq == std::string_view::npos || !isSensitiveForm(arg.substr(0, eq))) return std::nullopt;
  return eq;
}

}  // namespace

const std::vector<std::string>& getSensitiveFlags() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> out;
    for (const auto& row : flagRows()) {
      if (!row.sensitive) continue;
      if (row.short_code) out.push_back(std::string("-") + *row.short_code);
      out.push_back("--" + row.name);
      if (row.alias) out.push_back("--" + *row.alias);
      for (const auto& legacy : LEGACY_SENSITIVE_FORMS)
        if (row.name == legacy.row) out.emplace_back(legacy.form);
    }
    return out;
  }();
  return forms;
}

bool isMaskedPosition(const std::vector<std::string>& args, size_t index, std::optional<size_t> positionalKeyIndex) {
  if (index >= args.size()) return false;
  if (positionalKeyIndex == index) return true;
  if (index > 0 && !args[index].empty() && isSensitiveForm(args[index - 1])) return true;
  if (auto eq = sensitiveEqualsForm(args[index])) return *eq + 1 < args[index].size();
  return false;
}

std::vector<std::string> maskArgs(const std::vector<std::string>& args, std::string_view mask,
                                  std::optional<size_t> positionalKeyIndex) {
  std::vector<std::string> out = args;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!isMaskedPosition(args, i, positionalKeyIndex)) continue;
    if (auto eq = sensitiveEqualsForm(args[i]);
        eq && positionalKeyIndex != i && !(i > 0 && isSensitiveForm(args[i - 1]))) {
      out[i] = args[i].substr(0, *eq + 1) + std::string(mask);
    } else {
      out[i] = std::string(mask);
    }
  }
  return out;
}

std::string redactInfoFromPS(const std::vector<std::string>& args, std::optional<size_t> positionalKeyIndex) {
  std::string out;
  for (const auto& shown : maskArgs(args, TITLE_MASK, positionalKeyIndex)) {
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

}  // namespace qv
