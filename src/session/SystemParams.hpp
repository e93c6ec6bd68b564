#pragma once
// What the service is told about this machine when the user asks for it
// ("--enable-logging-for-api").

#include <nlohmann/json.hpp>

namespace qv {

// Network interface name -> the texts of its addresses (every family), in
// the order the system lists them.
nlohmann::ordered_json getLocalIPAddresses();

// {type, platform, arch, release, hostname} of the operating system.
nlohmann::ordered_json getSystemParams();

}  // namespace qv
