#pragma once
// Numbers the service sends (ports, time-outs, lengths, counts) are read
// within the bounds the program can work with: a value outside them, or one
// that is no whole number, falls back to the default with a warning rather
// than being cast into something else.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

class QvLogger;

// The whole number a value holds when it lies within [min, max]: an integer,
// a float without fraction... or with one (the fraction is dropped), and,
// with `textAllowed`, a text of decimal digits. Nothing otherwise.
std::optional<long long> wholeNumberWithin(const nlohmann::ordered_json& value, long long min, long long max,
                                           bool textAllowed = false);

// The value of the allocation's member `name` within [min, max], else
// `fallback`; a value that is present but out of bounds is told as a warning.
long long boundedAllocationNumber(QvLogger& log, const char* name, const nlohmann::ordered_json& value, long long min,
                                  long long max, long long fallback, bool textAllowed = false);

}  // namespace qv
