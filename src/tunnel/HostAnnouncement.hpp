#pragma once
// The first frame a client writes on every repeater connection that opens:
// which hosts this tunnel forwards.

#include <cstdint>
#include <optional>
#include <string>

#include "records/RepeaterConfig.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv {

struct HostAnnouncement {
  uint16_t code;
  std::string payload;  // already encoded one byte per character
};

// The announcement the settings call for now, on ref 0; none when every
// host is forwarded the ordinary way.
std::optional<HostAnnouncement> hostAnnouncement(const TunnelSwitches& switches, const RepeaterConfig& config);

}  // namespace qv
