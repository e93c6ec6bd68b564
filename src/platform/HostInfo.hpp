#pragma once
// What events and the tunnel request tell about the machine: its network
// addresses and its operating system.

#include <nlohmann/json.hpp>

namespace qv::platform {

// Each network interface's name with the list of its addresses (IPv4 and
// IPv6), interfaces in the order the system lists them.
nlohmann::ordered_json getLocalIPAddresses();

// {type, platform, arch, release, hostname} of the operating system, e.g.
// {"Linux", "linux", "x64", "6.1.0-18-amd64", "build-7"}.
nlohmann::ordered_json getSystemParams();

}  // namespace qv::platform
