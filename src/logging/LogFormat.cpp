#include "logging/LogFormat.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace qv {

namespace {

std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == std::floor(v) && std::fabs(v) < 1e21) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.17g", v);
  // Shortest text that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    char b[32];
    std::snprintf(b, sizeof(b), "%.*g", prec, v);
    if (std::strtod(b, nullptr) == v) return b;
  }
  return buf;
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
      return jsonValue_.is_string() ? jsonValue_.get<std::string>() : json_;
    case Kind::Null:
      return "null";
  }
  return {};
}

std::string LogArg::inspect() const {
  if (kind_ == Kind::Text) return "'" + text_ + "'";
  return asText();
}

std::string LogArg::asJson() const {
  switch (kind_) {
    case Kind::Text:
      return nlohmann::json(text_).dump();
    case Kind::Json:
      return json_;
    default:
      return asText();
  }
}

std::string LogArg::asNumber(bool integer) const {
  double v = 0;
  switch (kind_) {
    case Kind::Number:
      v = number_;
      break;
    case Kind::Bool:
      v = number_;
      break;
    case Kind::Text: {
      const char* s = text_.c_str();
      char* end = nullptr;
      v = std::strtod(s, &end);
      if (end == s) return "NaN";
      break;
    }
    case Kind::Json:
      if (jsonValue_.is_number()) {
        v = jsonValue_.get<double>();
        break;
      }
      return "NaN";
    case Kind::Null:
      return integer ? "NaN" : "NaN";
  }
  if (integer) v = std::trunc(v);
  return numberText(v);
}

std::string formatLogArgs(const std::vector<LogArg>& args) {
  if (args.empty()) return {};
  std::string out;
  size_t next = 1;
  if (args[0].kind() == LogArg::Kind::Text) {
    const std::string fmt = args[0].asText();
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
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
          out += a.asText();
          break;
        case 'd':
        case 'i':
          out += a.asNumber(p == 'i');
          break;
        case 'f':
          out += a.asNumber(false);
          break;
        case 'j':
          out += a.asJson();
          break;
        default:
          out += a.inspect();
          break;
      }
      ++i;
    }
  } else {
    out = args[0].inspect();
  }
  for (; next < args.size(); ++next) {
    out += ' ';
    out += args[next].kind() == LogArg::Kind::Text ? args[next].asText() : args[next].inspect();
  }
  return out;
}

std::string logTimestamp(std::chrono::system_clock::time_point when, bool utc) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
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
  if (pos != std::string::npos) text.insert(pos, ":" + std::to_string(millis));
  return text;
}

}  // namespace qv
