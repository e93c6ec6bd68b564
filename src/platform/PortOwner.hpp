#pragma once
// Which process listens on a local TCP port: the stand-in for a connection
// listing with process ids and a process-status query, read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct PortOwner {
  // The process holding the port; unknown when its descriptors cannot be
  // read (a process of another user).
  std::optional<pid_t> pid;
  // The base name of its executable, or the name of the application bundle
  // the executable lies in; empty when unknown.
  std::string name;
};

// The owner of a listening TCP socket on `port` (any local address, IPv4 or
// IPv6, of this network namespace); nothing when nothing listens there.
// `procRoot` is "/proc" except in tests.
std::optional<PortOwner> findPortOwner(uint16_t port, const std::string& procRoot = "/proc");

// The inodes of the listening sockets on `port` in a /proc/net/tcp or tcp6
// table.
std::vector<unsigned long> listeningSocketInodes(std::string_view table, uint16_t port);

// The owner's name for an executable path: the bundle's name without
// ".app" when the path lies inside "<name>.app/", else the base name; a
// replaced file's " (deleted)" is dropped.
std::string ownerNameFromExecutable(std::string_view path);

}  // namespace qv::platform
