/*
 * Builds the list of hosts a client announces when a repeater connection opens, or nothing when
 * neither the wildcard nor host-only or specific forwarding is set. Entries are host:port joined
 * by commas, so a:80 and b:443 become "a:80,b:443".
 */
#include "tunnel/HostAnnouncement.hpp"

#include "records/TunnelSwitches.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

std::optional<HostAnnouncement> hostAnnouncement(const TunnelSwitches& switches, const RepeaterConfig& config) {
  if (switches.forwardAllHosts.value_or(false)) return HostAnnouncement{CODE_CONTROL, "*.*"};
  const bool specific = config.forwardSpecificHosts.value_or(false);
  if (!switches.hostOnly && !specific) return std::nullopt;

  std::string list;
  auto add = [&list](const std::string& host, const std::string& port) {
    if (!list.empty()) list += ',';
    list += host;
    list += ':';
    list += port;
  };
  // Without specific forwarding, folder serving announces just the folder server on port 80; no
  // entry of localHosts is added.
  if (switches.localServerFlag == 1) {
    add(config.localFolderServer.value_or(""), "80");
    // The first entry is the folder server itself.
    if (specific)
      for (size_t i = 1; i < config.localHosts.size(); ++i) add(config.localHosts[i].host, config.localHosts[i].port);
  } else {
    for (const auto& h : config.localHosts) add(h.host, h.port);
  }
  return HostAnnouncement{specific ? CODE_FORWARD_SPECIFIC_HOSTS : CODE_CONTROL, encodeOneBytePerChar(list)};
}

}  // namespace qv
