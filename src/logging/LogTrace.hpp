#pragma once
// Helpers of the log trace that every event and shipped log record carries.

#include <chrono>
#include <nlohmann/json.hpp>

namespace qv {

// The record reduced to plain JSON data, keys in their order: values without
// a JSON form (binary data, discarded values) are left out of records and
// become null in lists, so that the other items keep their places; numbers
// that are not finite become null; text that is no well-formed UTF-8 gets
// U+FFFD in place of each broken sequence.
nlohmann::ordered_json toPlainJson(const nlohmann::ordered_json& value);

// The local time zone's offset at `when` in minutes, UTC minus local time
// (-330 for UTC+05:30).
long timeZoneOffsetMinutes(std::chrono::system_clock::time_point when);

}  // namespace qv
