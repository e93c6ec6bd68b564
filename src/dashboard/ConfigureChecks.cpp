/*
 * Judges single fields of the configure form and words the answer to a failed reconnect. The path
 * checks only look at the file system and change nothing; they use the error_code overloads, so a
 * path that cannot be looked up fails its check instead of throwing.
 */
#include "dashboard/ConfigureChecks.hpp"

#include <filesystem>

#include "config/ArgParser.hpp"
#include "config/StartupChecks.hpp"
#include "logging/LogFile.hpp"

namespace qv::dashboard {

std::optional<std::string> checkValidLogfilePath(const std::string& path) {
  if (path.empty()) return ConfigureTexts::LOGFILE_EMPTY;
  std::error_code ec;
  // Only the parent folder is tested, so the log file itself need not exist yet.
  if (!std::filesystem::is_directory(parentFolderOf(path), ec)) return ConfigureTexts::LOGFILE_MISSING;
  return std::nullopt;
}

std::optional<std::string> checkPacfile(const std::string& path) {
  if (path.empty()) return ConfigureTexts::PAC_EMPTY;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A failed look-up also counts as not existing, so this must come before the folder test.
  if (!std::filesystem::exists(status)) return path + " does not exist";
  if (std::filesystem::is_directory(status)) return ConfigureTexts::PAC_FOLDER;
  return std::nullopt;
}

std::optional<std::string> checkProxyPort(const nlohmann::json& port) {
  if (isValidFlagPort(port)) return std::nullopt;
  return ConfigureTexts::PROXY_PORT;
}

bool validateFolderPath(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

ReconnectFailureText reconnectFailureText(const ConnectionStateRecord& state, const std::optional<int>& status,
                                          const nlohmann::ordered_json& body, const std::string& serviceHost) {
  // "connecting" is where the reconnect left the state, not why it failed.
  if (state.msg && *state.msg != ConnectionState::CONNECTING) {
    std::string text;
    // Code 4003, for example, puts "[CONN_FAIL:4003] " before the message; without a code the
    // message stands alone.
    if (state.qvErrorCode) text = "[CONN_FAIL:" + std::to_string(*state.qvErrorCode) + "] ";
    return {text + *state.msg, false};
  }
  if (body.is_object()) {
    // A null message is passed over, and the text then depends on whether there is a status.
    auto it = body.find("quorvane_message");
    if (it != body.end() && !it->is_null()) return {valueText(nlohmann::json(*it)), true};
  }
  if (status)
    return {"[CONN_FAIL:4003] Could not connect to " + serviceHost + "! Response Code : " + std::to_string(*status),
            true};
  return {"[CONN_FAIL:4002] Could not connect to " + serviceHost + ". Please verify your proxy settings.", true};
}

}  // namespace qv::dashboard
