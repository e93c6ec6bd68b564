#pragma once
// The constants and environment variables several parts of the program name.
// The process's facts live in records of their own, each with its owner:
// RunIdentity (start-up), TunnelSwitches and HostFilters (config),
// SessionFacts (the session), TunnelFacts (the tunnel), RunProgress,
// AnalyticsTags; the access key and the connection status are the session's
// (config/AccessKey, session/ConnectionStatus).

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Constants several parts name. The groups that belong to one subsystem live
// with it (frame codes in tunnel/, SOCKS values in forwarding/, ...).
namespace QvConstants {
inline constexpr const char* APP_PARAM = "--app";
inline constexpr const char* CONFIG_FILE_FLAG = "config-file";
inline constexpr const char* SANDBOX_FLAG = "public-interface-services";
inline constexpr const char* DISABLE_SANDBOX_FLAG = "no-container";
inline constexpr const char* TUNNEL_BIND_FLAG = "include-hosts";
inline constexpr const char* TUNNEL_DISALLOW_FLAG = "exclude-hosts";
inline constexpr const char* DEFAULT_FOLDER_LOG_FILE = "QuorvaneLocal";
inline constexpr const char* DEFAULT_PATH_ENV_VAR = "TMP";
inline constexpr const char* DEFAULT_HELP_MSG_EXIT =
    "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help";
// The named pipe the desktop installer creates and reads.
inline constexpr const char* FIREFOX_APP_SHELL_PORT = "/tmp/qvpipe.pipe";
namespace MESSAGES {
inline constexpr const char* UPDATING_BINARY = "Binary Being Updated";
inline constexpr const char* BINARY_UPDATED = "Binary Updated";
}  // namespace MESSAGES
}  // namespace QvConstants

// Environment variables passed between the program's own processes.
namespace EnvVars {
inline constexpr const char* PARENT_PID = "QUORVANE_PARENT_PID";
inline constexpr const char* FORKED_PROCESS_ID = "QUORVANE_FORKED_PROCESS_ID";
inline constexpr const char* DAEMON = "QUORVANE_DAEMON";
inline constexpr const char* DAEMON_PARENT = "QUORVANE_DAEMON_PARENT";
inline constexpr const char* ERR_FILE = "QUORVANE_ERR_FILE";
inline constexpr const char* NOTIFY_AND_CLOSE = "QUORVANE_NOTIFY_AND_CLOSE";
inline constexpr const char* CONNECT_COUNT = "QUORVANE_CONNECT_COUNT";
inline constexpr const char* MINIMUM_CONNECT_COUNT = "QUORVANE_MINIMUM_CONNECT_COUNT";
inline constexpr const char* DETECTED_PROXY_SETTINGS = "DETECTED_PROXY_SETTINGS";
inline constexpr const char* DETECTED_SANDBOX_LOG = "DETECTED_SANDBOX_LOG";
inline constexpr const char* NODE_EXTRA_CA_CERTS = "NODE_EXTRA_CA_CERTS";
inline constexpr const char* NODE_TLS_REJECT_UNAUTHORIZED = "NODE_TLS_REJECT_UNAUTHORIZED";
}  // namespace EnvVars

}  // namespace qv
