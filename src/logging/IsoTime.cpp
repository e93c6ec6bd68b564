/*
 * Formats a time point as UTC text by splitting its epoch milliseconds into whole seconds and a
 * rest.
 */
#include "logging/IsoTime.hpp"

#include <cstdio>
#include <ctime>

namespace qv {

std::string isoTimestamp(std::chrono::system_clock::time_point t) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Before 1970 the rest is negative: -1 ms becomes second -1 and 999 ms, giving 23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}

}  // namespace qv
