#pragma once
// The command-configuration record and its owner, one per process.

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
  std::optional<std::string> key;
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

  bool hasKey() const { return key.has_value() && !key->empty(); }
};

// Hooks of a daemon child; empty elsewhere.
struct DaemonHooks {
  std::function<void()> onConnect;
  std::function<void(const nlohmann::json& errorRecord)> onDisconnect;
};

// The steps of start-up that run after the command line has been read. The
// worker fills those whose parts exist; an empty step is skipped.
struct StartupSteps {
  using Done = std::function<void()>;
  // The start-up checks and the post-processing of the record. Must call
  // `next` unless the process ends. Empty: only the proxy-discovery notices.
  std::function<void(Done next)> validateAndPostProcess;
  // Tells the user what the supervisor's proxy discovery found.
  std::function<void()> printProxyDiscoveryNotices;
  // Adds the system's CA certificates to outgoing TLS.
  std::function<void()> addSystemCA;
  // Runs the connectivity diagnostics, then `done`.
  std::function<void(Done done)> runDiagnostics;
  // Installs the outgoing routing for `proxy` (moving a local proxy record
  // into `proxy` once it is in place), then `done`.
  std::function<void(Done done)> installProxyRouting;
};

struct Context;
struct Positional;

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
  std::vector<std::string> reservedLocalIdentifiers{"quorvane-fork"};
  std::string clientPreferredProtocol = "ipv4";
  DaemonHooks daemon;
  // Index in `cmdLineArray` of the argument taken as the positional key.
  std::optional<size_t> positionalKeyIndex;
  StartupSteps steps;

  // The older single-dash forms and the positional key, folder and server
  // list, then the settings file, the checks and the proxy step; `next` runs
  // at the end unless the process ends on the way.
  void processArgs(Context& ctx, std::vector<Positional> positionals, std::function<void()> next);
  // Prints the version line and ends the process.
  void processVersion(Context& ctx);
  // An older identifier form at `position` of the positionals, followed by
  // its value; removes both on success. False when the process is ending.
  bool setLocalIdentifier(Context& ctx, size_t position, std::vector<Positional>& positionals, const std::string& form);
  bool usedReservedIdentifier(const Context& ctx, const std::string& identifier) const;
  // Ends the process (3003) and returns false on "%", "?", "/" or a blank.
  bool checkForSpecialCharacters(Context& ctx, const std::string& identifier);
  // Ends the process (1004) for a reserved identifier given with `form`.
  void reservedIdentifierExit(Context& ctx, const std::string& identifier, const std::string& form);
  // Reads `qv_host` from the JSON settings file next to the executable.
  void processConfigFile(Context& ctx);
  // The start-up checks of the record in their fixed order; the first that
  // fails ends the process. Goes on with postProcess, then `next`.
  void validateParams(Context& ctx, std::function<void()> next);
  // What follows from the checked record: process title, log file, detail
  // switches, worker count and forwarded servers; then `next` unless a step
  // ends the process.
  void postProcess(Context& ctx, std::function<void()> next);
  // The servers of "--only" (host,port,ssl triples); false when an item is
  // invalid and the process is ending (3006).
  bool setUpHostOnlyConfig(Context& ctx, const std::string& hostOnly);
  // Every host is forwarded: one wildcard entry.
  void setUpForceLocalConfig(Context& ctx);
  // Folder testing: the folder server is the one forwarded server.
  void setUpFolderTestingConfig(Context& ctx);

  static bool isWindows() { return false; }
  int getPreferredProtocol() const { return clientPreferredProtocol == "ipv6" ? 6 : 4; }
  int getErrorFallbackProtocol() const { return clientPreferredProtocol == "ipv6" ? 4 : 6; }

  // The step that ends argument processing: system certificates, the
  // optional diagnostics, then the route of the process's own traffic.
  void proxyStep(Context& ctx, std::function<void()> next);
};

}  // namespace qv
