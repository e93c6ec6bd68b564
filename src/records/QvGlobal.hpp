#pragma once
// The process-wide state record. Each process holds one, owned by its Worker
// (or Supervisor) and handed to components by reference.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace qv {

class KavrelApp;
struct ForkHandle;

// The dashboard connection state. Every write replaces the whole record; a
// successful allocation writes {status: true} alone, so readers must accept a
// record without `msg`.
struct ConnectionStateRecord {
  bool status = false;
  std::optional<std::string> msg = std::string("disconnected");
  std::optional<int> qvErrorCode;
  std::optional<std::string> token;

  nlohmann::ordered_json toJson() const;
};

namespace ConnectionState {
inline constexpr const char* CONNECTED = "connected";
inline constexpr const char* DISCONNECTED = "disconnected";
inline constexpr const char* CONNECTING = "connecting";
}  // namespace ConnectionState

// An IPv4 network of a host filter: address and mask in host byte order.
struct Ipv4Subnet {
  uint32_t network = 0;
  uint32_t mask = 0;
  std::string text;  // as the user wrote it

  bool contains(uint32_t address) const { return (address & mask) == network; }
};

// A compiled host pattern of a host filter (never null once built).
struct HostRegex {
  std::string source;
  std::shared_ptr<const re2::RE2> re;
};

struct QvGlobal {
  // Identity, versions and run.
  bool isMainProcess = true;
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
  bool startupCompleted = false;
  std::optional<std::string> runningBinaryParentId;
  std::string browserName;
  std::optional<std::string> browserVersion;
  std::optional<double> appVersion;
  std::optional<std::string> semanticBinaryVersion;
  std::optional<std::string> installerVersion;
  std::optional<std::string> osName;
  std::string pathSeparator = "/";
  // The transports this process can open towards repeaters and relays.
  struct TransportKinds {
    bool webSocket = true;
    bool eventSource = true;
  };
  std::optional<TransportKinds> nativeWindow;
  std::optional<std::string> nodeExecMode;
  std::optional<std::string> machineId;
  std::optional<std::string> appIdentifier;
  std::optional<std::string> latestVersion;
  bool updateFailed = false;

  // Modes and configuration switches.
  bool onlyGantrel = false;
  std::optional<bool> isApp;
  std::optional<bool> daemonInstance;
  bool killOtherRunning = false;
  bool skipVersionUpdate = false;
  int userSpecifiedForksCount = 0;
  int forksCount = 0;
  std::optional<std::string> customRepeater;
  std::optional<std::string> localFolderPath;
  std::string config_file_path = "qv_local.json";
  bool enableKavrelDashboard = true;
  std::optional<bool> readyState;
  std::optional<bool> onlyGantrelStarted;
  std::optional<bool> intendToOpenKavrel;
  std::optional<std::vector<std::string>> unrecognizedArgs;
  // The compiled include and exclude host filters.
  std::vector<HostRegex> hostAllowedRegexes;
  std::vector<Ipv4Subnet> hostAllowedSubnets;
  std::vector<HostRegex> hostDisallowedRegexes;
  std::vector<Ipv4Subnet> hostDisallowedSubnets;
  std::vector<std::string> SSL_ALLOWED_PORTS{"443"};
  std::vector<std::string> POSSIBLE_ACCES_HEADER_VALUES;
  struct ProxyPatched {
    bool http = false;
    bool https = false;
  } proxyMonkeyPatched;
  struct Analytics {
    std::string SOURCE = "binary";
    std::string AUTHENTICATION_SOURCE = "binary";
    std::string ACTION = "user";
  } ANALYTICS;

  // Values given by the service.
  std::optional<nlohmann::json> userId;
  std::optional<nlohmann::json> groupId;
  std::optional<std::string> weximLogUrl;
  std::optional<std::string> fullName;
  nlohmann::json ltiId = nullptr;
  std::optional<std::string> uniqueSessionId;
  nlohmann::ordered_json globalSettingsApplied = nlohmann::ordered_json::object();
  static constexpr int DEFAULT_MAX_PARSE_LENGTH = 8192;
  static constexpr int DEFAULT_SOCKET_TIMEOUT = 80;  // seconds
  int MAX_PARSE_LENGTH = DEFAULT_MAX_PARSE_LENGTH;
  int SOCKET_TIMEOUT = DEFAULT_SOCKET_TIMEOUT;

  // Processes and dashboard.
  std::vector<std::shared_ptr<ForkHandle>> binaryForks;
  KavrelApp* kavrelApp = nullptr;
  ConnectionStateRecord BINARY_RAILS_CONNECTION_STATE;

  struct State {
    int localServerFlag = 0;
    int localServerPort = 45692;
    std::optional<std::chrono::steady_clock::time_point> lastPingSentTime;
    std::optional<std::chrono::steady_clock::time_point> lastReceivedPong;
    bool forceProxy = false;
    std::optional<bool> forwardAllHosts;
    bool setUpProxy = false;
    bool hostOnly = false;
    bool versionShown = false;
    int numberOfProxyPortRetry = 0;
  } state;
};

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
