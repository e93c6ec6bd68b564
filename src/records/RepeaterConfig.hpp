#pragma once
// The connection settings record, one per process. Start-up, the session and
// the control interface write it; repeater connections read it at each
// attempt. The access key is not here: its one value is config/AccessKey,
// owned by the session.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/RepeaterProtocol.hpp"

namespace qv {

// One forwarded local server: [host, port, ssl]. The port is a number or "*",
// ssl 0/1 (the wildcard entry holds the text "0").
struct LocalHostEntry {
  std::string host;
  std::string port;
  std::string ssl;
};

struct RepeaterConfig {
  // Host name of the service's web application.
  std::string qvHost;
  // Account user name (QUORVANE_USER, else QUORVANE_USERNAME).
  std::string userName;
  // Forwarded local servers; force-local puts ["*", "*", "0"] first.
  std::vector<LocalHostEntry> localHosts;
  // Repeater host names of the current allocation (before the first one,
  // the "--region" value, which nothing reads from here).
  std::optional<std::vector<std::string>> repeaterAddress;
  // Parallel to repeaterAddress: true marks a backup repeater.
  std::optional<std::vector<bool>> backupRepeaters;
  // The account's name from the allocation.
  std::optional<std::string> clientUserName;
  // Transport order of repeater connections. (Which of them the latest
  // attempt used, where a new connection starts, is not a setting: the
  // repeater pool keeps it.)
  std::vector<RepeaterProtocol> protocolSequence{DEFAULT_PROTOCOL_SEQUENCE.begin(), DEFAULT_PROTOCOL_SEQUENCE.end()};
  // Port per protocol: "wss"/"https" the allocation's wssPort, "ws"/"http"
  // its wsPort.
  std::map<RepeaterProtocol, int> webSocketPorts;
  // The folder host name: the allocation's name, a dot and the public domain.
  std::optional<std::string> localFolderServer;
  // Set while only the hosts the control interface named are forwarded.
  std::optional<bool> forwardSpecificHosts;

  // The port for a protocol; until an allocation names them, the
  // protocol's standard port.
  int portFor(RepeaterProtocol protocol) const {
    auto it = webSocketPorts.find(protocol);
    if (it != webSocketPorts.end()) return it->second;
    return isSecure(protocol) ? 443 : 80;
  }
  // The protocol at an index of the sequence (cyclic; "wss" for an empty
  // sequence).
  RepeaterProtocol protocolAt(size_t index) const {
    if (protocolSequence.empty()) return RepeaterProtocol::Wss;
    return protocolSequence[index % protocolSequence.size()];
  }
};

}  // namespace qv
