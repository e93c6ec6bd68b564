#pragma once
// The checks of the configure request's form fields and the text a failed
// reconnect answers with. The checks return the error text the request
// answers with, or nothing. (The servers of "Only Allow" are config's
// `setUpOnlyServers`, shared with the command-line text's "--only".)

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "records/QvGlobal.hpp"
#include "session/ConnectionStatus.hpp"

namespace qv::dashboard {

namespace ConfigureTexts {
inline constexpr const char* LOGFILE_EMPTY = "Please provide a path to a log file.";
inline constexpr const char* LOGFILE_MISSING =
    "The path specified for --log-file doesn't exist. Please specify a valid path.";
inline constexpr const char* LOGFILE_NOT_WRITABLE =
    "The path specified for --log-file doesn't have write permission. Please specify a path with write permission.";
inline constexpr const char* PAC_EMPTY = "File Path does not exist";
inline constexpr const char* PAC_FOLDER = "Unable to parse pac-file.";
inline constexpr const char* PROXY_PORT = "Invalid value for --proxy-port param";
inline constexpr const char* PROXY_PASSWORD = "No Proxy password supplied";
inline constexpr const char* PROXY_PORT_MISSING = "Proxy Port is missing.";
inline constexpr const char* PROXY_HOST_MISSING = "Proxy Host is missing.";
inline constexpr const char* HOST_PORT = "Invalid value for host_port param";
inline constexpr const char* FOLDER_MISSING = "Folder at given path doesn't exist";
inline constexpr const char* ONLY_WITH_FORCE_LOCAL = "Please disable Force Local to enable only parameter";
}  // namespace ConfigureTexts

std::optional<std::string> checkValidLogfilePath(const std::string& path);
// A PAC file that exists and is no folder.
std::optional<std::string> checkPacfile(const std::string& path);
// A port that reads as a number from 0 to 65535.
std::optional<std::string> checkProxyPort(const nlohmann::json& port);
bool validateFolderPath(const std::string& path);

// What a reconnect that failed answers with: the connection state's message
// (with its code), else the service's own message, else the text of the
// failure. Without the state's message the failure has not been reported as
// a start-up failure yet: `startupFailEvent` asks the caller to send
// "binary_startup_fail".
struct ReconnectFailureText {
  std::string text;
  bool startupFailEvent = false;
};
ReconnectFailureText reconnectFailureText(const ConnectionStateRecord& state, const std::optional<int>& status,
                                          const nlohmann::ordered_json& body, const std::string& serviceHost);

}  // namespace qv::dashboard
