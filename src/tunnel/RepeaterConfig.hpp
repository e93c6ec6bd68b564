#pragma once
// The connection settings record, one per process.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// One forwarded local server: [host, port, ssl]. The port is a number or "*",
// ssl 0/1 (the wildcard entry holds the text "0").
struct LocalHostEntry {
  std::string host;
  std::string port;
  std::string ssl;
};

struct RepeaterConfig {
  std::string qvHost;
  std::string key;
  std::string userName;
  std::vector<LocalHostEntry> localHosts;
  std::optional<std::vector<std::string>> repeaterAddress;
  std::optional<std::vector<bool>> backupRepeaters;
  std::optional<std::string> clientUserName;
  std::vector<std::string> protocolSequence{"wss", "ws", "https", "http"};
  size_t protocolId = 0;
  std::optional<std::string> repeaterProtocol;
  std::map<std::string, int> webSocketPorts;
  std::optional<std::string> localFolderServer;
  std::optional<bool> forwardSpecificHosts;
};

}  // namespace qv
