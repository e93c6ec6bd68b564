/*
 * Turns an argument list into a JSON object of values plus the positionals, and reads those values
 * back as switches, texts or lists. The parser walks the list once: a flag with "=" goes to
 * `storeEqualsForm`, another flag to `storeFlag`, and both end in `store`, which settles the
 * value's type and writes it through `set` under the name and its alias. The getters of
 * `ParseResult` work on that object afterwards and rely on `valueText` for text.
 */
#include "config/ArgParser.hpp"
#include "net/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace qv {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Neighbouring blanks are not merged: two blanks between "a" and "b" give "a", "" and "b". An
// empty text gives one empty part, so the result is never empty.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    parts.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return parts;
}

// Whole numbers are stored as integers, the rest as doubles. The finite and size tests must come
// before the cast, because casting a double outside the integer's range is undefined.
nlohmann::json numberJson(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

// Good for one `run`, which moves the result out. The options are held by reference and must
// outlive the parser.
class Parser {
 public:
  explicit Parser(const ParserOptions& o) : opts_(o) {
    for (const auto& [alias, name] : o.alias) nameToAlias_[name] = alias;
  }

  ParseResult run(const std::vector<std::string>& args) {
    // The presets go in first, so a switch nobody typed reads as false and still counts as
    // `given`.
    for (const auto& key : opts_.booleans) store(key, false);
    // A bare "--" ends the flags. Without one, `end` is the argument count and the last loop does
    // not run.
    auto dashes = std::find(args.begin(), args.end(), "--");
    const size_t end = static_cast<size_t>(dashes - args.begin());
    for (size_t i = 0; i < end; ++i) {
      const std::string& arg = args[i];
      if (startsWith(arg, "--") && arg.size() > 2) {
        // Searching from 3 leaves the key at least one character. The first "=" found splits:
        // "--a=b=c" gives key "a" and value "b=c".
        auto eq = arg.find('=', 3);
        if (eq != std::string::npos) {
          storeEqualsForm(arg.substr(2, eq - 2), arg.substr(eq + 1));
        } else {
          i = storeFlag(arg.substr(2), args, i, end);
        }
      } else {
        result_.positionals.push_back({arg, i});
      }
    }
    for (size_t i = end + 1; i < args.size(); ++i) result_.positionals.push_back({args[i], i});
    return std::move(result_);
  }

 private:
  // The row's name for a key typed as its alias; the key itself otherwise.
  const std::string& canonical(const std::string& key) const {
    auto it = opts_.alias.find(key);
    return it == opts_.alias.end() ? key : it->second;
  }
  bool isString(const std::string& key) const { return opts_.strings.count(canonical(key)) > 0; }
  bool isBoolean(const std::string& key) const { return opts_.booleans.count(canonical(key)) > 0; }
  bool isList(const std::string& key) const { return opts_.lists.count(canonical(key)) > 0; }

  void storeEqualsForm(const std::string& key, const std::string& value) {
    if (isBoolean(key)) {
      // Only the exact text "false" turns a switch off; "--x=" and "--x=0" give true.
      store(key, value != "false");
    } else if (isList(key)) {
      store(key, splitAtBlanks(value));
    } else {
      store(key, value);
    }
  }

  // Returns the index of the last argument consumed.
  size_t storeFlag(const std::string& key, const std::vector<std::string>& args, size_t i, size_t end) {
    const bool hasNext = i + 1 < end;
    if (isList(key)) {
      nlohmann::json items = nlohmann::json::array();
      // Takes arguments up to the next one with a leading "-"; when there are none, an empty list
      // is stored.
      while (i + 1 < end && !startsWith(args[i + 1], "-")) {
        for (auto& piece : splitAtBlanks(args[++i])) items.push_back(std::move(piece));
      }
      store(key, items);
      return i;
    }
    // A value with a leading "-" is not taken: "--n -5" leaves "-5" to the positionals, while
    // "--n=-5" stores it.
    if (hasNext && !startsWith(args[i + 1], "-") && !isBoolean(key)) {
      store(key, args[i + 1]);
      return i + 1;
    }
    // Only switches get here with "true" or "false" next; other flags took the word as their value
    // above.
    if (hasNext && (args[i + 1] == "true" || args[i + 1] == "false")) {
      store(key, args[i + 1] == "true");
      return i + 1;
    }
    if (isString(key)) {
      store(key, std::string());
    } else {
      store(key, true);
    }
    return i;
  }

  void store(const std::string& key, nlohmann::json value) {
    // Text and list flags keep their spelling. For others "007" becomes 7 and "0x10" becomes 16.
    if (value.is_string() && !isString(key) && !isList(key)) {
      if (auto n = parseNumericText(value.get_ref<const std::string&>())) value = numberJson(*n);
    }
    set(key, value);
    const std::string& name = canonical(key);
    if (name != key) {
      set(name, value);
    } else if (auto it = nameToAlias_.find(key); it != nameToAlias_.end() && it->second != key) {
      set(it->second, value);
    }
  }

  // Decides what a repeated flag does. A boolean, preset included, is replaced; a number or
  // undeclared text grows into a list, so "--n 1 --n 2" gives [1,2] and a third value is appended.
  void set(const std::string& key, const nlohmann::json& value) {
    auto& values = result_.values;
    auto it = values.find(key);
    if (it == values.end() || it->is_boolean() || isBoolean(key)) {
      values[key] = value;
    } else if (it->is_array()) {
      if (isList(key) && value.is_array()) {
        // Added item by item, since pushing the array itself would nest it.
        for (const auto& item : value) it->push_back(item);
      } else {
        it->push_back(value);
      }
    } else if (isString(key)) {
      // A text flag holds one text: the last one given wins.
      *it = value;
    } else {
      *it = nlohmann::json::array({*it, value});
    }
  }

  const ParserOptions& opts_;
  std::map<std::string, std::string> nameToAlias_;
  ParseResult result_;
};

bool isHexDigit(char c) { return text::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The pointer leads into `values` and holds only until that object changes.
const nlohmann::json* ParseResult::get(std::string_view key) const {
  auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &*it;
}

bool ParseResult::isSet(std::string_view key) const {
  const auto* v = get(key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array()) return !v->empty();
  // Numbers count as set, zero included.
  return !v->is_null();
}

bool ParseResult::isTrue(std::string_view key) const {
  const auto* v = get(key);
  // A stored text "true" does not count, only a real boolean.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string ParseResult::text(std::string_view key) const {
  const auto* v = get(key);
  return v == nullptr ? std::string() : valueText(*v);
}

std::optional<std::string> ParseResult::optText(std::string_view key) const {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  return valueText(*v);
}

std::vector<std::string> ParseResult::list(std::string_view key) const {
  std::vector<std::string> out;
  const auto* v = get(key);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(valueText(item));
  } else {
    out.push_back(valueText(*v));
  }
  return out;
}

ParseResult parseCommandLine(const std::vector<std::string>& args, const ParserOptions& options) {
  return Parser(options).run(args);
}

// The whole text must match: "5." and ".5" are numbers, "." and "5px" are not.
std::optional<double> parseNumericText(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    double v = 0;
    for (char c : t.substr(2)) {
      if (!isHexDigit(c)) return std::nullopt;
      v = v * 16 + (text::isDigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  }
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && text::isDigit(t[i])) ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && text::isDigit(t[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < t.size() && t[i] == 'e') {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && text::isDigit(t[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // `strtod` needs a terminated string, which a view does not promise. A huge exponent such as
  // "1e999" yields infinity.
  std::string s(t[0] == '+' ? t.substr(1) : t);
  return std::strtod(s.c_str(), nullptr);
}

// Stops at the first character that does not fit: "12px" gives 12, "3.9" gives 3 and "-0x10" gives
// -16.
std::optional<double> parseLeadingInteger(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  double sign = 1;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    if (t[i] == '-') sign = -1;
    ++i;
  }
  double v = 0;
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    i += 2;
    if (i >= t.size() || !isHexDigit(t[i])) return std::nullopt;
    for (; i < t.size() && isHexDigit(t[i]); ++i)
      v = v * 16 + (text::isDigit(t[i]) ? t[i] - '0' : (std::tolower(t[i]) - 'a' + 10));
    return sign * v;
  }
  if (i >= t.size() || !text::isDigit(t[i])) return std::nullopt;
  for (; i < t.size() && text::isDigit(t[i]); ++i) v = v * 10 + (t[i] - '0');
  return sign * v;
}

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Fixed notation keeps 100000 from being written as "1e+05". Below this bound there are at most
  // 21 digits and a sign, which fit the buffer.
  if (std::floor(value) == value && std::fabs(value) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, r.ptr);
}

std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are tested first, because `is_number` holds for them too.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return numberText(v.get<double>());
  if (v.is_array()) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + valueText(v[i]);
    return out;
  }
  return {};
}

}  // namespace qv
