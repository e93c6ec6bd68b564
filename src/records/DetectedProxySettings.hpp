#pragma once
// What the supervisor's proxy discovery found, as it reaches the worker in
// DETECTED_PROXY_SETTINGS: the discovery record and its states. The
// discovery itself lives in netenv/.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

namespace AUTO_PROXY_STATES {
inline constexpr int DISABLED = 0;           // nothing usable found
inline constexpr int ENABLED = 1;            // a proxy without credentials is used
inline constexpr int ENABLED_WITH_AUTH = 2;  // a proxy with user name and password is used
inline constexpr int COULD_NOT_ENABLE = 3;   // a user name but no password: nothing is used
inline constexpr int PAC_PRESENT = 4;        // only a PAC file address: nothing is used
inline constexpr int USER_DISABLED = 5;      // switched off by the flag
}  // namespace AUTO_PROXY_STATES

// The worker's reading of DETECTED_PROXY_SETTINGS: {} when missing, an error
// record when it is no JSON; without credentials `user` and `password` are removed.
nlohmann::json getProxySettingsFromEnv(bool withCredentials);

// The discovered proxy user and password, when discovery enabled a proxy
// with credentials; the worker's proxy record takes them when the user gave
// none on the command line.
struct DiscoveredCredentials {
  std::string user;
  std::string password;
};
std::optional<DiscoveredCredentials> discoveredProxyCredentials();

}  // namespace qv
