#pragma once
// The command line's answer to what events must hide and report.

#include "config/AccessKey.hpp"
#include "logging/EventSecrets.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

class CommandLineSecrets final : public EventSecrets {
 public:
  CommandLineSecrets(const CommandConfigs& configs, const AccessKey& key) : configs_(configs), key_(key) {}

  std::vector<std::string> secrets() const override;
  std::string reportedCommandLine(const std::vector<std::string>& cmdLine,
                                  const nlohmann::ordered_json& settingsApplied) const override;

 private:
  const CommandConfigs& configs_;
  const AccessKey& key_;
};

}  // namespace qv
