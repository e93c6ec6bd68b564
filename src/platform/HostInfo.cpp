/*
 * Gathers facts about the machine as JSON, asking the system anew on each call. Neither function
 * reports an error: whatever cannot be read is left out or replaced by a plain default.
 */
#include "platform/HostInfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/System.hpp"

namespace qv::platform {

nlohmann::ordered_json getLocalIPAddresses() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // The system may list an interface that has no address.
    if (!it->ifa_addr || !it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = it->ifa_addr->sa_family;
    const void* address = nullptr;
    if (family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (!::inet_ntop(family, address, text, sizeof(text))) continue;
    // The list has one entry per address, so a name can come up repeatedly; its first use creates
    // a null value, which is made an array before appending.
    auto& addresses = out[it->ifa_name];
    if (addresses.is_null()) addresses = nlohmann::ordered_json::array();
    addresses.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

nlohmann::ordered_json getSystemParams() {
  struct utsname u {};
  const bool known = ::uname(&u) == 0;
  // Zero-filled and passed as one byte shorter, so the name stays terminated even if it is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  nlohmann::ordered_json params;
  params["type"] = known ? u.sysname : "Linux";
  params["platform"] = platformName();
  params["arch"] = architectureName();
  params["release"] = known ? u.release : "";
  params["hostname"] = host;
  return params;
}

}  // namespace qv::platform
