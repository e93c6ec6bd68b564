#pragma once
// Times as the program's reports write them.

#include <chrono>
#include <string>

namespace qv {

// ISO-8601 in UTC with milliseconds: "2024-05-01T12:34:56.789Z".
std::string isoTimestamp(std::chrono::system_clock::time_point t);

}  // namespace qv
