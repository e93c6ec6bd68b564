#pragma once
// The compiled include and exclude host filters. Built by config from
// "--include-hosts"/"--exclude-hosts" (at start-up and by re-configuration)
// and, where the account enforces host lists, by the session through the
// same config function; local forwarding reads them through a `const&`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace qv {

// An IPv4 network of a host filter: address and mask in host byte order.
struct Ipv4Subnet {
  uint32_t network = 0;
  uint32_t mask = 0;
  std::string text;  // as the user wrote it

  bool contains(uint32_t address) const { return (address & mask) == network; }
};

// A compiled host pattern of a host filter (never null once built).
struct HostRegex {
  std::string source;
  std::shared_ptr<const re2::RE2> re;
};

struct HostFilters {
  std::vector<HostRegex> hostAllowedRegexes;
  std::vector<Ipv4Subnet> hostAllowedSubnets;
  std::vector<HostRegex> hostDisallowedRegexes;
  std::vector<Ipv4Subnet> hostDisallowedSubnets;
};

}  // namespace qv
