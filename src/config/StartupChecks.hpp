#pragma once
// The reading rules of the start-up checks and the post-processing
// (CommandLineProcessor::validateParams and postProcess).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Context;

// A text read as a number the way the settings have always been read: blanks
// around it are ignored, the empty text is 0, decimal with an optional sign,
// fraction and exponent, "Infinity", or "0x"/"0o"/"0b" integers. Nothing when
// the text is no number.
std::optional<double> readAsNumber(std::string_view text);

// A proxy port ("--proxy-port" text, or the integer of the older form) is
// valid when it reads as a number from 0 to 65535; a missing port is not.
bool isValidFlagPort(const nlohmann::json& port);

// The leading integer of a value (texts as parseLeadingInteger, numbers
// truncated); nothing when it has none.
std::optional<double> integerReading(const nlohmann::json& value);

// Access keys are letters and digits, or three dot-separated groups of
// letters, digits, "#" and "_".
bool isValidKeyForm(std::string_view key);

// Worker processes asked for by "--parallel-runs": ten runs per process, at
// most ten processes; 0 (the service decides) when the value is no number.
int forksCountFor(const nlohmann::json& parallelRuns);

// Detail switches by "--verbose": 1 verbose, 2 adds debug, 3 adds request
// parsing, 4 adds extra verbose; a bare flag counts as 1, anything else as nothing.
void applyLogLevel(Context& ctx);

// A path made absolute against the working directory, normalised.
std::string absolutePath(const std::string& path);

}  // namespace qv
