#pragma once
// The decisions the supervisor makes before it starts a worker, kept free of
// side effects so they can be checked on their own.

#include <optional>
#include <string>
#include <vector>

#include "records/QvEnvironment.hpp"

namespace qv {

// Step 2's condition: read the YAML flags file?
bool shouldMergeConfigFile(const std::vector<std::string>& args, bool isFork);

// The container rule: the notice for DETECTED_SANDBOX_LOG (or nothing) and
// whether "--public-interface-services" is added.
struct SandboxDecision {
  std::optional<std::string> notice;
  bool addPublicInterfaceFlag = false;
};
SandboxDecision decideSandbox(const std::vector<std::string>& supervisorArgs, bool inContainer,
                              const QvEnvironment::Infos& infos);

// The extra CA file for the next worker start: "--use-ca-certificate" with a
// value wins; "--use-system-installed-ca" names the system file; nothing else.
struct ExtraCaChoice {
  enum class Kind { Unchanged, CertificateFile, SystemStore } kind = Kind::Unchanged;
  std::string path;
};
ExtraCaChoice chooseExtraCa(const std::vector<std::string>& workerArgs, const std::string& systemCaFile);

// The value NODE_TLS_REJECT_UNAUTHORIZED gets: "1" when set to anything
// non-empty, else unchanged.
std::optional<std::string> forcedTlsRejectValue(const std::optional<std::string>& current);

}  // namespace qv
