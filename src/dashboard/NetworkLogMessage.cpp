/*
 * Rewrites a network-log message held as plain JSON, which sorts its keys, into a copy with a
 * chosen member order. orderedNetworkLogMessage lays out the top level and hands its known members
 * to inPayloadOrder, which calls itself for nested objects. Both work in two passes, first the
 * names of a fixed order and then whatever is left. Members that are absent are skipped rather
 * than written as null.
 */
#include "dashboard/NetworkLogMessage.hpp"

#include <array>
#include <string_view>

#include "dashboard/OrderedCopy.hpp"

namespace qv::dashboard {

namespace {

using nlohmann::ordered_json;

// The opening payload, then the socket summary.
constexpr std::array<std::string_view, 15> NETWORK_LOG_PAYLOAD_ORDER{"proxy",
                                                                     "error",
                                                                     "refId",
                                                                     "host",
                                                                     "port",
                                                                     "ref",
                                                                     "createdAt",
                                                                     "aliveTime",
                                                                     "connectTime",
                                                                     "remoteAddress",
                                                                     "bandwidth",
                                                                     "isPublic",
                                                                     "connectionStatus",
                                                                     "upstream",
                                                                     "downstream"};

// The members this order names first, then any others as they come.
ordered_json inPayloadOrder(const nlohmann::json& value, int depth) {
  // Objects at depths 0 to 3 are put in order. Deeper objects, arrays and scalars go to
  // orderedCopy, so objects inside an array do not get the payload order.
  if (!value.is_object() || depth > 3) return orderedCopy(value);
  ordered_json out = ordered_json::object();
  // Judged anew for each object: ref, proxy, port and host come out as host, port, proxy, ref, but
  // with a refId added as proxy, refId, host, port, ref.
  const bool opening = value.contains("ref") && !value.contains("refId");
  // The opening payload names the target before the proxy flag.
  if (opening) {
    for (const char* name : {"host", "port", "proxy", "ref", "connectionStatus"})
      if (auto it = value.find(name); it != value.end()) out[name] = inPayloadOrder(*it, depth + 1);
  } else {
    for (const auto name : NETWORK_LOG_PAYLOAD_ORDER)
      if (auto it = value.find(std::string(name)); it != value.end())
        out[std::string(name)] = inPayloadOrder(*it, depth + 1);
  }
  // The contains test skips what the first pass wrote, so only unlisted names are added, at the
  // end.
  for (const auto& [name, member] : value.items())
    if (!out.contains(name)) out[name] = inPayloadOrder(member, depth + 1);
  return out;
}

}  // namespace

ordered_json orderedNetworkLogMessage(const nlohmann::json& message) {
  ordered_json out = ordered_json::object();
  for (const char* name : {"state", "msg", "ref", "code"})
    if (auto it = message.find(name); it != message.end()) out[name] = inPayloadOrder(*it, 0);
  for (const auto& [name, member] : message.items())
    if (!out.contains(name)) out[name] = orderedCopy(member);
  return out;
}

}  // namespace qv::dashboard
