#pragma once
// The parameters of the requests to the service's web application.

#include <nlohmann/json.hpp>
#include <string>

#include "session/SessionRecords.hpp"

namespace qv {

class QvLogger;

// Version of the request protocol this client speaks.
inline constexpr int CONSISTENT_VERSION = 2;

// Whether a value counts as set the way the service's answers are read: null,
// false, 0 and the empty text do not.
bool isTruthy(const nlohmann::json& value);
bool isTruthy(const nlohmann::ordered_json& value);

// A member of a service answer; null when the answer is no object or lacks it.
nlohmann::ordered_json memberOf(const nlohmann::ordered_json& record, const char* name);

// The parameters every request carries, built from the records as they are
// now (an account setting wins over the command line). A null value is a
// missing one.
nlohmann::ordered_json apiParamsToQuorvane(const SessionRecords& records);

// The command line as reported to the service: every secret masked, and
// the key masked once more in the text.
std::string reportedCommandLine(const CommandLineProcessor& cmd);
// Masks the word after each "-k", "--key" and "-key" of a blank-separated
// command-line text.
std::string hideKeyCmdlineArgs(const std::string& text);

// The allocation request's own parameters. `diagnostics` holds the records of
// this run's connectivity diagnostics, or null.
nlohmann::ordered_json getProxyPortParams(const SessionRecords& records, QvLogger& log,
                                          const nlohmann::ordered_json& diagnostics = nullptr);

}  // namespace qv
