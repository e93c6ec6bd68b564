#pragma once
// Small ASCII text helpers that parsers of every layer share.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `s` without leading and trailing blanks, tabs and line ends.
inline std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The words of an argument list joined by single blanks.
inline std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// `s` split at every `separator`, empty parts kept ("a,,b" gives three).
inline std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace qv::text
