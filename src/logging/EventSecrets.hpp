#pragma once
// What events and shipped logs need from the command line, which lives above
// logging: the secret values to hide, and the command line a trace reports.
// The command line provides it; the Worker hands it to the events.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv {

class EventSecrets {
 public:
  // The secret values this process knows (the key, proxy and NTLM
  // credentials); empty values are left out.
  virtual std::vector<std::string> secrets() const = 0;
  // The command line a trace carries: secrets masked, and the settings the
  // account enforces (name -> value) applied as the flags they stand for.
  virtual std::string reportedCommandLine(const std::vector<std::string>& cmdLine,
                                          const nlohmann::ordered_json& settingsApplied) const = 0;

 protected:
  ~EventSecrets() = default;
};

}  // namespace qv
