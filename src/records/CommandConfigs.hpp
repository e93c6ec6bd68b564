#pragma once
// The command-configuration record and the state of the command line
// around it, one per process. The operations on them live in config/.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The proxy of the process: an upstream proxy (host-port), a PAC file, or a
// proxy in front of the local servers (useRFC2616).
struct ProxyRecord {
  enum class Type { HostPort, PacFile, LocalProxy };
  Type type = Type::HostPort;
  std::string host;
  nlohmann::json port;  // the "--proxy-port" text, or an integer from the older form
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// An element of `servers`: port is an integer or "*", ssl 0/1 (text "0" in
// the wildcard entry).
struct ServerEntry {
  std::string host;
  nlohmann::json port;
  nlohmann::json ssl;
};

struct CommandConfigs {
  std::optional<std::string> tunnelIdentifier;
  std::optional<bool> logCmdParams;
  std::optional<std::string> cmdParams;
  std::optional<std::string> logFilePath;
  std::optional<std::string> hostOnly;  // "host-only"
  std::optional<std::vector<ServerEntry>> servers;
  std::optional<nlohmann::json> logLevel;  // "log-level": number, text or true
  bool verboseLogging = false;
  bool debugLogging = false;
  bool requestParsing = false;
  bool extraVerboseLogging = false;
  std::optional<std::string> forcedRepeater;
  // Absent on the start-up path; `proxyCleared` marks the false of a dashboard reset.
  std::optional<ProxyRecord> proxy;
  bool proxyCleared = false;
  std::optional<ProxyRecord> localProxy;
  std::optional<std::string> cmdLineProxy;
  std::optional<std::string> usePacConfig;      // "use-pac-config"
  std::optional<std::string> pacFile;           // "pac-file"
  std::optional<std::string> connectTimeout;    // "connect-timeout"
  std::optional<bool> publicInterfaceServices;  // "public-interface-services"
  std::optional<std::string> path;
  std::optional<nlohmann::json> parallelRuns;  // number or text
  std::optional<bool> debugUtil;
  std::optional<std::string> debugURL;
  std::optional<bool> enterprise;
  std::optional<bool> useSystemCA;
  std::optional<std::string> windowsCertificate;
  std::optional<std::vector<std::string>> httpsPorts;
  std::optional<std::string> ntlmUsername;
  std::optional<std::string> ntlmPassword;
  std::optional<std::string> ntlmDomain;
  std::optional<std::string> ntlmWorkstation;
  std::optional<bool> ntlmAuth;
  std::vector<std::string> includeHosts;  // "include-hosts"
  std::vector<std::string> excludeHosts;  // "exclude-hosts"
  std::optional<bool> disableKavrel;
};

// Hooks of a daemon child; empty elsewhere.
struct DaemonHooks {
  std::function<void()> onConnect;
  std::function<void(const nlohmann::json& errorRecord)> onDisconnect;
};

struct CommandLineProcessor {
  CommandConfigs commandConfigs;
  std::vector<std::string> cmdLineArray;
  bool isLoggingToFile = false;
  bool defaultLogPathSet = false;
  bool isDefaultFileSet = false;
  int defaultFileSetCode = -1;
  bool isParallelRunsNonNum = false;
  int keyErrorCode = -1;
  bool isPrintHelpMessage = false;
  // Positional leftovers of a command-line text sent by the dashboard.
  std::optional<std::vector<std::string>> unrecognizedArgs;
  std::vector<std::string> reservedLocalIdentifiers{"quorvane-fork"};
  std::string clientPreferredProtocol = "ipv4";
  DaemonHooks daemon;
  // Index in `cmdLineArray` of the argument taken as the positional key.
  std::optional<size_t> positionalKeyIndex;

  static bool isWindows() { return false; }
  int getPreferredProtocol() const { return clientPreferredProtocol == "ipv6" ? 6 : 4; }
  int getErrorFallbackProtocol() const { return clientPreferredProtocol == "ipv6" ? 4 : 6; }
};

}  // namespace qv
