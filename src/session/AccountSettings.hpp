#pragma once
// The settings an account enforces, as the tunnel allocation gives them:
// stored, applied to this process and shown to the user.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>
#include "config/AccountSettingFlags.hpp"

namespace qv {

struct RunIdentity;
struct TunnelSwitches;
struct HostFilters;
struct SessionFacts;
struct CommandConfigs;
class QvLogger;

// Applies the record of account settings (name -> value, each a JSON text
// or a plain value, in the service's order) to the process and prints what changed (the main worker
// only). Returns the text that was (or, in a fork, would have been) printed;
// empty when there were no settings.
std::string logUpdatedGSConfig(const RunIdentity& run, TunnelSwitches& switches, HostFilters& filters,
                               SessionFacts& facts, CommandConfigs& configs, QvLogger& log,
                               const nlohmann::ordered_json& settings);

}  // namespace qv
