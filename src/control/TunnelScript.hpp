#pragma once
// The script a service page loads from the control interface to learn about
// the running tunnel: one call of the page's own `commandLineTunnel`.

#include <optional>
#include <string>
#include <vector>

#include "records/RepeaterConfig.hpp"

namespace qv {

struct TunnelScriptFacts {
  // The application version with one decimal ("8.9").
  std::string version;
  // App mode: the installer's version and the machine identifier; the
  // script names them only when the installer version is known.
  bool app = false;
  std::optional<std::string> installerVersion;
  std::optional<std::string> machineId;

  // Only for the connected form.
  std::string key;
  bool folderTesting = false;
  std::string folderPath;
  std::optional<std::string> accountName;
  std::string folderDomain;
  std::vector<LocalHostEntry> localHosts;
  bool forceLocal = false;
  // The account's user id as the script shows it ("undefined" when unknown).
  std::string userId = "undefined";
};

// While no key is accepted or no repeater connection is open.
std::string idleTunnelScript(const TunnelScriptFacts& facts);
// While the tunnel is up.
std::string connectedTunnelScript(const TunnelScriptFacts& facts);

// `text` as it may stand between single quotes in a script: backslashes
// doubled, quotes, line ends and other control characters escaped.
std::string scriptQuoted(const std::string& text);

}  // namespace qv
