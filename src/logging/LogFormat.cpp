/*
 * Turns log arguments of mixed kinds into text the way a script runtime's console does.
 * formatLogArgs walks the format string and hands each placeholder's argument to one of the LogArg
 * conversions, which choose by the argument's kind; numbers end up in numberText, and text read as
 * a number first passes one of three parsers that differ in how much trailing text they accept.
 * joinErrorArgs skips placeholders altogether and joins the plain texts. logTimestamp stands apart
 * from these and formats a time in UTC or local time.
 */
#include "logging/LogFormat.hpp"
#include "net/JsonText.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qv {

namespace {

// The text a number shows, as a script runtime writes it: integers without a
// fraction, the shortest digits that read back as the same value, exponent
// form only below 1e-6 and from 1e21 on.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Negative zero compares equal too, so it loses its sign.
  if (v == 0) return "0";
  char buf[40];
  int prec = 1;
  // Tries 1 to 16 significant digits and stops at the first that reads back equal: 0.1 stops at
  // one digit. Otherwise prec ends at 17, which is enough for any double.
  for (; prec < 17; ++prec) {
    std::snprintf(buf, sizeof(buf), "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // Printed again because a loop that ran out leaves the 16-digit text in the buffer.
  std::snprintf(buf, sizeof(buf), "%.*e", prec - 1, v);
  // buf: [-]d[.ddd]e(+|-)xx
  std::string text = buf;
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  std::string out;
  // Whole numbers: 1500 has digits "15", k = 2 and n = 4, so two zeros are added.
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has "125" and n = 2.
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00015 has "15" and n = -3, so three zeros follow the point. The limit
    // lets 0.000001 (n = -5) through, while 1e-7 (n = -6) takes the exponent form.
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    // The exponent counts from the first digit, hence n - 1: 1.5e21 has n = 22 and gives
    // "1.5e+21".
    out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
  }
  return sign + out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Number(text): the whole text (blanks around it allowed) must be a number;
// the empty text is 0.
double wholeTextNumber(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return 0;
  const std::string s(t);
  if (s == "Infinity" || s == "+Infinity") return INFINITY;
  if (s == "-Infinity") return -INFINITY;
  // A prefix needs at least one digit after it and no sign before it; "0x" and "-0x10" fall
  // through to the filter below and give NaN.
  if (s.size() > 2 && s[0] == '0' &&
      (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    const int base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : 2;
    double v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      const int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                    : std::isxdigit(static_cast<unsigned char>(s[i]))
                        ? std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10
                        : 99;
      // One digit outside the base spoils the whole text, as the 2 in "0b12" does.
      if (d >= base) return NAN;
      v = v * base + d;
    }
    return v;
  }
  // Only decimal forms: strtod would also take "inf", "nan" and hexadecimal.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && std::string_view("+-.eE").find(c) == std::string_view::npos)
      return NAN;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1e" and "1.2.3" end early and give NaN.
  return (end == s.c_str() + s.size()) ? v : NAN;
}

// parseFloat(text): the longest decimal number at the start (after blanks).
double leadingFloat(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  std::string s(t);
  size_t signLen = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // signLen is at most the length of the text, so compare cannot throw, even on empty text.
  if (s.compare(signLen, 8, "Infinity") == 0) return s[0] == '-' ? -INFINITY : INFINITY;
  size_t i = signLen, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // A sign or a point without digits is no number.
  if (digits == 0) return NAN;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // The exponent counts only when a digit follows: "3e+" gives 3, while "1.5e3abc" gives 1500.
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  return std::strtod(s.substr(0, i).c_str(), nullptr);
}

// parseInt(text): the leading integer (decimal, or hexadecimal after "0x").
double leadingInteger(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  double v = 0;
  size_t used = 0;
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    int d = std::isdigit(u) ? c - '0' : std::isxdigit(u) ? std::tolower(u) - 'a' + 10 : 99;
    // Ends at the first character outside the base, so "42px" gives 42 and "0x1F" gives 1 * 16 +
    // 15 = 31.
    if (d >= base) break;
    v = v * base + d;
    ++used;
  }
  // Separates text without digits, such as "0x", from a real zero.
  if (used == 0) return NAN;
  return negative ? -v : v;
}

}  // namespace

std::string LogArg::asText() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Number:
      return numberText(number_);
    case Kind::Bool:
      return number_ != 0 ? "true" : "false";
    case Kind::Json:
      // A JSON string shows its bare content; other JSON values show the stored JSON text.
      return jsonValue_.is_string() ? jsonValue_.get<std::string>() : json_;
    case Kind::Null:
      return "null";
    case Kind::Error:
      return text_;
  }
  return {};
}

std::string LogArg::inspect() const {
  // Text is quoted as it stands, without escaping quotes inside it.
  if (kind_ == Kind::Text) return "'" + text_ + "'";
  return asText();
}

std::string LogArg::asJson() const {
  switch (kind_) {
    case Kind::Text:
      return net::jsonText(nlohmann::json(text_));
    case Kind::Json:
      return json_;
    case Kind::Error:
      return "{}";  // an error has no enumerable fields of its own
    default:
      return asText();
  }
}

std::string LogArg::asNumber(char conversion) const {
  // %d reads the value the way Number() does, %i the way parseInt() does and
  // %f the way parseFloat() does.
  double v = NAN;
  switch (kind_) {
    case Kind::Number:
      // Truncation goes toward zero: -3.9 gives -3.
      v = conversion == 'i' ? std::trunc(number_) : number_;
      break;
    case Kind::Bool:
      if (conversion == 'd') v = number_;
      break;
    case Kind::Text:
    case Kind::Error:
      v = conversion == 'd' ? wholeTextNumber(text_) : conversion == 'i' ? leadingInteger(text_) : leadingFloat(text_);
      break;
    case Kind::Json:
      if (jsonValue_.is_number()) {
        v = conversion == 'i' ? std::trunc(jsonValue_.get<double>()) : jsonValue_.get<double>();
      } else if (jsonValue_.is_string()) {
        const auto& t = jsonValue_.get_ref<const std::string&>();
        v = conversion == 'd' ? wholeTextNumber(t) : conversion == 'i' ? leadingInteger(t) : leadingFloat(t);
      } else if (jsonValue_.is_boolean() && conversion == 'd') {
        v = jsonValue_.get<bool>() ? 1 : 0;
      } else if (jsonValue_.is_null() && conversion == 'd') {
        v = 0;
      }
      break;
    case Kind::Null:
      if (conversion == 'd') v = 0;
      break;
  }
  return numberText(v);
}

std::string formatLogArgs(const std::vector<LogArg>& args) {
  if (args.empty()) return {};
  std::string out;
  // The first argument is used either as the format or as plain output, so the others start at 1.
  size_t next = 1;
  if (args[0].kind() == LogArg::Kind::Text) {
    const std::string fmt = args[0].asText();
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
      // A percent sign that ends the format has no conversion letter and is copied.
      if (c != '%' || i + 1 >= fmt.size()) {
        out += c;
        continue;
      }
      char p = fmt[i + 1];
      if (p == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (std::string_view("sdifjoO").find(p) == std::string_view::npos) {
        // Just the percent sign is copied; the next round copies the letter, so an unknown "%x"
        // comes out unchanged and uses up no argument.
        out += c;
        continue;
      }
      if (next >= args.size()) {
        out += c;  // no argument left: the placeholder stays as written
        continue;
      }
      const LogArg& a = args[next++];
      switch (p) {
        case 's':
          // Inserted text goes straight to the output and is not scanned, so a percent sign in an
          // argument has no effect.
          out += a.asText();
          break;
        case 'd':
        case 'i':
        case 'f':
          out += a.asNumber(p);
          break;
        case 'j':
          out += a.asJson();
          break;
        default:
          out += a.inspect();
          break;
      }
      // Skips the conversion letter, which has been dealt with.
      ++i;
    }
  } else {
    out = args[0].inspect();
  }
  // Arguments left over are appended, text without quotes: "%s has %d" with "a", "5" and 7 gives
  // "a has 5 7".
  for (; next < args.size(); ++next) {
    out += ' ';
    out += args[next].kind() == LogArg::Kind::Text ? args[next].asText() : args[next].inspect();
  }
  return out;
}

std::string joinErrorArgs(const std::vector<LogArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A null adds no text but keeps its separator, so "a", null, "b" gives two spaces between the
    // letters.
    if (args[i].kind() != LogArg::Kind::Null) out += args[i].asText();
  }
  return out;
}

std::string logTimestamp(std::chrono::system_clock::time_point when, bool utc) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Times before 1970 leave a negative rest; borrowing one second brings it into 0 to 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  char buf[128];
  if (utc) {
    ::gmtime_r(&secs, &tm);
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  } else {
    ::localtime_r(&secs, &tm);
    std::strftime(buf, sizeof(buf), "%a %b %d %Y %H:%M:%S GMT%z (%Z)", &tm);
  }
  std::string text = buf;
  auto pos = text.find(" GMT");
  // Both formats have " GMT" right after the seconds, so the milliseconds land there, without
  // padding: 12:34:56 and 7 ms give "12:34:56:7".
  if (pos != std::string::npos) text.insert(pos, ":" + std::to_string(millis));
  return text;
}

}  // namespace qv
