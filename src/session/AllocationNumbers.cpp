/*
 * Turns a JSON value into a whole number inside given bounds by trying each representation in
 * turn: unsigned, signed, float and, when allowed, text. The reader reports failure as an empty
 * optional and logs nothing. The wrapper around it turns that into the caller's fallback, with a
 * warning unless the value was null.
 */
#include "session/AllocationNumbers.hpp"

#include <charconv>
#include <cmath>

#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"

namespace qv {

std::optional<long long> wholeNumberWithin(const nlohmann::ordered_json& value, long long min, long long max,
                                           bool textAllowed) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    // Compared as unsigned, so 2^63 is refused before the cast could turn it negative. A min of
    // zero or less needs no test here.
    if (n > static_cast<unsigned long long>(max) || (min > 0 && n < static_cast<unsigned long long>(min)))
      return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    return n >= min && n <= max ? std::optional<long long>(n) : std::nullopt;
  }
  if (value.is_number_float()) {
    // Compared as a double before any cast: a float outside the integer
    // range has no integer value to cast to.
    const double d = std::trunc(value.get<double>());
    // The fraction is dropped before the bounds are tested: with a max of 10, 10.9 passes as 10.
    if (!std::isfinite(d) || d < static_cast<double>(min) || d > static_cast<double>(max)) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (textAllowed && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    long long n = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so the end test is what refuses
    // "80a".
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n >= min && n <= max ? std::optional<long long>(n) : std::nullopt;
  }
  return std::nullopt;
}

long long boundedAllocationNumber(QvLogger& log, const char* name, const nlohmann::ordered_json& value, long long min,
                                  long long max, long long fallback, bool textAllowed) {
  if (value.is_null()) return fallback;
  if (auto n = wholeNumberWithin(value, min, max, textAllowed)) return *n;
  std::string shown = net::jsonText(value);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  log.warning(std::string("The service's ") + name + " " + shown + " lies outside " + std::to_string(min) + " to " +
              std::to_string(max) + "; " + std::to_string(fallback) + " is used instead.");
  return fallback;
}

}  // namespace qv
