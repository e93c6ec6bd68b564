#pragma once
// The command line's answer to what events must hide and report.

#include "logging/EventSecrets.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

class CommandLineSecrets final : public EventSecrets {
 public:
  explicit CommandLineSecrets(const CommandConfigs& configs) : configs_(configs) {}

  std::vector<std::string> secrets() const override;
  std::string reportedCommandLine(const std::vector<std::string>& cmdLine,
                                  const nlohmann::ordered_json& settingsApplied) const override;

 private:
  const CommandConfigs& configs_;
};

}  // namespace qv
