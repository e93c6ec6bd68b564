/*
 * Gives the event code the values to hide, worked out from the referenced record and key at each
 * call, and the sanitized command line to report.
 */
#include "config/CommandLineSecrets.hpp"

#include "config/Masking.hpp"

namespace qv {

std::vector<std::string> CommandLineSecrets::secrets() const { return secretValues(configs_, key_); }

std::string CommandLineSecrets::reportedCommandLine(const std::vector<std::string>& cmdLine,
                                                    const nlohmann::ordered_json& settingsApplied) const {
  return getUpdatedAndSanitizedCmdlineArgs(cmdLine, settingsApplied);
}

}  // namespace qv
