#pragma once
// System proxy discovery. The supervisor asks the operating system for its
// proxy before it starts the worker; a usable HTTP(S) proxy becomes
// "--proxy-host"/"--proxy-port" on the worker's arguments (unless the user
// gave proxy flags of their own), and the whole outcome travels to the worker
// in DETECTED_PROXY_SETTINGS. Credentials go only there, never on a command line.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/DetectedProxySettings.hpp"

namespace qv {

struct Context;

inline constexpr const char* AUTO_PROXY_DISABLE_FLAG = "--disable-proxy-discovery";

// Where discovery looks; the system's by default, canned values in tests.
struct DiscoverySources {
  std::string platform;  // "darwin", "linux", ...
  std::function<std::optional<std::string>(const std::string& name)> getEnv;
  // The text of "scutil --proxy"; throws when the command fails.
  std::function<std::string()> scutilProxy;
};
DiscoverySources systemDiscoverySources();

// The discovery record of this machine, without `state`. Throws when a
// system command fails.
nlohmann::json detectProxy(const DiscoverySources& sources);
// The macOS form of the record from "scutil --proxy" output.
nlohmann::json detectMacProxy(std::string_view scutilOutput);
// The Linux form from HTTP_PROXY/http_proxy and HTTPS_PROXY/https_proxy.
nlohmann::json detectEnvProxy(const std::function<std::optional<std::string>(const std::string&)>& getEnv);
// "key : value" lines of scutil's dictionary output.
std::map<std::string, std::string> parseDictionary(std::string_view text);

// Sets the record's `state` and appends the proxy flags to the worker's arguments.
void computeStates(nlohmann::json& record, std::vector<std::string>& args);

// The supervisor's step: detect and decide. Throws when discovery fails.
nlohmann::json discoverProxy(std::vector<std::string>& workerArgs,
                             const DiscoverySources& sources = systemDiscoverySources());

bool validHostName(std::string_view text);
bool validPort(std::string_view text);

// The notice the worker prints (outside forks) for the discovery state.
void printDiscoveryNotices(Context& ctx);

}  // namespace qv
