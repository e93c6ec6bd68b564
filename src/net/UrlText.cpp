/*
 * Turns text, numbers, JSON values and hosts into the pieces that URLs and messages are built
 * from.
 */
#include "net/UrlText.hpp"
#include "net/JsonText.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <charconv>
#include <cmath>

namespace qv::net {

std::string encodePathSegment(std::string_view text) {
  return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), boost::urls::pchars);
}

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a format argument, to_chars writes the shortest digits that read back as the same
  // double, at most 24 characters, so the buffer cannot overflow.
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, res.ptr);
}

std::string jsonValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return numberText(value.get<double>());
  return jsonText(value);
}

std::string hostForUrl(const std::string& host) {
  // A colon marks an IPv6 literal: "::1" becomes "[::1]", while "[::1]" stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace qv::net
