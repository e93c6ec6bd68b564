#pragma once
// A network-log message as the browsers read it: {state, msg, ref, code},
// with the members of its payload in the order a local connection writes
// them. A fork's message arrives over the IPC channel as a plain record
// whose order is lost; the main worker writes it in that order again.

#include <nlohmann/json.hpp>

namespace qv::dashboard {

nlohmann::ordered_json orderedNetworkLogMessage(const nlohmann::json& message);

}  // namespace qv::dashboard
