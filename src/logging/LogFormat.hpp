#pragma once
// Joining console arguments into one message, the way a printf-style
// formatter does (%s %d %i %f %j %o %O %%), and the time stamp of log lines.

#include <chrono>
#include <concepts>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "net/JsonText.hpp"

namespace qv {

// An error as the console shows it: its name, ": " and its message.
struct LogError {
  std::string name = "Error";
  std::string message;
};

class LogArg {
 public:
  enum class Kind { Text, Number, Bool, Json, Null, Error };

  LogArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  LogArg(const char* s) : kind_(s ? Kind::Text : Kind::Null), text_(s ? s : "") {}
  LogArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  LogArg(bool b) : kind_(Kind::Bool), number_(b ? 1 : 0) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogArg(T v)
      : kind_(Kind::Number), number_(static_cast<double>(v)), integral_(true) {}
  LogArg(double v) : kind_(Kind::Number), number_(v) {}
  LogArg(std::nullptr_t) : kind_(Kind::Null) {}
  LogArg(const nlohmann::json& j) : kind_(Kind::Json), json_(net::jsonText(j)), jsonValue_(j) {}
  LogArg(const nlohmann::ordered_json& j)
      : kind_(Kind::Json), json_(net::jsonText(j)), jsonValue_(nlohmann::json::parse(json_)) {}
  LogArg(const LogError& e) : kind_(Kind::Error), text_(e.message.empty() ? e.name : e.name + ": " + e.message) {}
  LogArg(const std::exception& e) : LogArg(LogError{"Error", e.what()}) {}

  Kind kind() const { return kind_; }
  // The text a "%s" or an appended argument shows.
  std::string asText() const;
  // The readable inspected form ("%o", "%O"; texts in quotes).
  std::string inspect() const;
  std::string asJson() const;
  // The number "%d", "%i" or "%f" shows.
  std::string asNumber(char conversion) const;

 private:
  Kind kind_;
  std::string text_;
  double number_ = 0;
  bool integral_ = false;
  std::string json_;
  nlohmann::json jsonValue_;
};

std::string formatLogArgs(const std::vector<LogArg>& args);
// The plain error line: the text forms of all arguments joined by one blank,
// a missing value as an empty text.
std::string joinErrorArgs(const std::vector<LogArg>& args);

template <class... A>
std::string formatLog(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    return formatLogArgs(std::vector<LogArg>{LogArg(args)...});
  }
}

// "Tue Dec 15 2026 02:37:53:123 GMT+0000 (UTC)", or with utc
// "Tue, 15 Dec 2026 02:37:53:123 GMT".
std::string logTimestamp(std::chrono::system_clock::time_point when, bool utc);

}  // namespace qv
