/*
 * Each decision scans for exact argument strings or tests one value; Supervisor's prepare() and
 * startWorker() then apply the result to the environment and the worker's arguments.
 */
#include "startup/SupervisorPlan.hpp"

#include <algorithm>

#include "records/QvEnvironment.hpp"

namespace qv {

namespace {
bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}
}  // namespace

bool shouldMergeConfigFile(const std::vector<std::string>& args, bool isFork) {
  // A fork skips the merge even when its arguments include "--config-file".
  if (isFork) return false;
  if (has(args, "--help") || has(args, "--version")) return false;
  return has(args, "--config-file");
}

SandboxDecision decideSandbox(const std::vector<std::string>& supervisorArgs, bool inContainer,
                              const QvEnvironment::Infos& infos) {
  SandboxDecision d;
  if (inContainer) {
    d.notice = infos.SANDBOX_RUNTIME_DETECTED;
    // "--no-container" holds back only the flag; the notice is still set.
    d.addPublicInterfaceFlag = !has(supervisorArgs, "--no-container");
  } else if (has(supervisorArgs, "--public-interface-services")) {
    d.notice = infos.SANDBOX_ENABLE_FLAG_PASSED;
  }
  return d;
}

ExtraCaChoice chooseExtraCa(const std::vector<std::string>& workerArgs, const std::string& systemCaFile) {
  auto it = std::find(workerArgs.begin(), workerArgs.end(), "--use-ca-certificate");
  // Only the first occurrence counts; as the last argument, or followed by "undefined", it falls
  // through to the system store check.
  if (it != workerArgs.end() && it + 1 != workerArgs.end() && *(it + 1) != "undefined")
    return {ExtraCaChoice::Kind::CertificateFile, *(it + 1)};
  if (has(workerArgs, "--use-system-installed-ca")) return {ExtraCaChoice::Kind::SystemStore, systemCaFile};
  return {};
}

std::optional<std::string> forcedTlsRejectValue(const std::optional<std::string>& current) {
  // "0" becomes "1"; unset or empty comes back unchanged, so prepare() writes nothing.
  if (current && !current->empty()) return std::string("1");
  return current;
}

}  // namespace qv
