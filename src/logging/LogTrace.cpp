/*
 * Turns a JSON record into a copy that can be written as plain JSON text, and gives the local
 * zone's offset for a moment. The copy is built by recursion, so the same rules hold at every
 * depth.
 */
#include "logging/LogTrace.hpp"

#include <cmath>
#include <ctime>

#include "logging/TextBytes.hpp"

namespace qv {

namespace {

bool hasJsonForm(const nlohmann::ordered_json& v) { return !v.is_binary() && !v.is_discarded(); }

}  // namespace

nlohmann::ordered_json toPlainJson(const nlohmann::ordered_json& value) {
  using nlohmann::ordered_json;
  switch (value.type()) {
    case ordered_json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (const auto& [key, item] : value.items()) {
        // Two broken keys can be repaired to the same text; the later item then takes the earlier
        // one's place.
        if (hasJsonForm(item)) out[QvUtils::utf8Text(key)] = toPlainJson(item);
      }
      return out;
    }
    case ordered_json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value) out.push_back(hasJsonForm(item) ? toPlainJson(item) : ordered_json(nullptr));
      return out;
    }
    case ordered_json::value_t::string:
      return QvUtils::utf8Text(value.get_ref<const std::string&>());
    case ordered_json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : ordered_json(nullptr);
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      return nullptr;
    default:
      return value;
  }
}

long timeZoneOffsetMinutes(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return 0;
  // tm_gmtoff counts seconds east of UTC: for UTC+05:30 it is 19800, and -19800 / 60 gives -330.
  return -local.tm_gmtoff / 60;
}

}  // namespace qv
