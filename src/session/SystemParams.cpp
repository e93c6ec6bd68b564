#include "session/SystemParams.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include "platform/System.hpp"

namespace qv {

nlohmann::ordered_json getLocalIPAddresses() {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return record;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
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
    if (::inet_ntop(family, address, text, sizeof(text)) == nullptr) continue;
    auto& entry = record[it->ifa_name];
    if (entry.is_null()) entry = nlohmann::ordered_json::array();
    entry.push_back(text);
  }
  ::freeifaddrs(list);
  return record;
}

nlohmann::ordered_json getSystemParams() {
  struct utsname u {};
  const bool known = ::uname(&u) == 0;
  nlohmann::ordered_json params;
  params["type"] = known ? std::string(u.sysname) : std::string("Linux");
  params["platform"] = platform::platformName();
  params["arch"] = platform::architectureName();
  params["release"] = known ? std::string(u.release) : std::string();
  params["hostname"] = known ? std::string(u.nodename) : std::string();
  return params;
}

}  // namespace qv
