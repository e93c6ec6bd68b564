#pragma once
// The operations of the command line over the process's command-line record
// (`CommandLineProcessor`, in records/): the local-identifier rules, the
// settings file, the checks, the post-processing and the proxy step.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/AccessKey.hpp"
#include "config/ArgParser.hpp"
#include "config/StartupSteps.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"

namespace qv::commandline {

// After the flags are applied: the settings file, the checks and the proxy
// step; `next` runs at the end unless the process ends on the way.
void finishStartup(Context& ctx, const StartupSteps& steps, std::function<void()> next);
// Prints the version line and ends the process.
void processVersion(Context& ctx);
// "--local-identifier" (or the app's identifier): announced in the main
// process; an empty value only warns (2005). False when the process is ending.
bool applyLocalIdentifier(Context& ctx, const std::string& identifier);
// The value of an older identifier form: not announced, and a refusal names
// the form. False when the process is ending.
bool setLocalIdentifier(Context& ctx, const std::string& identifier, const std::string& form);
bool usedReservedIdentifier(const Context& ctx, const std::string& identifier);
// Ends the process (3003) and returns false on "%", "?", "/" or a blank.
bool checkForSpecialCharacters(Context& ctx, const std::string& identifier);
// Ends the process (1004) for a reserved identifier given with `form`.
void reservedIdentifierExit(Context& ctx, const std::string& identifier, const std::string& form);
// Reads `qv_host` from the JSON settings file next to the executable.
void processConfigFile(Context& ctx);
// The start-up checks of the record in their fixed order; the first that
// fails ends the process. Goes on with postProcess, then `next`.
void validateParams(Context& ctx, const AccessKey& key, StartupProxyStep& notices, std::function<void()> next);
// What follows from the checked record: process title, log file, the proxy
// discovery's notices, detail switches, worker count and forwarded servers;
// then `next` unless a step ends the process.
void postProcess(Context& ctx, StartupProxyStep& notices, std::function<void()> next);
// The servers of "--only" (host,port,ssl triples); false when an item is
// invalid and the process is ending (3006).
bool setUpHostOnlyConfig(Context& ctx, const std::string& hostOnly);
// Every host is forwarded: one wildcard entry.
void setUpForceLocalConfig(Context& ctx);
void setUpForceLocalConfig(CommandConfigs& configs, RepeaterConfig& repeaterConfig);
// Folder testing: the folder server is the one forwarded server.
void setUpFolderTestingConfig(Context& ctx);

// The step that ends argument processing: system certificates, the
// optional diagnostics, then the route of the process's own traffic.
void proxyStep(Context& ctx, StartupProxyStep& proxy, StartupDiagnosticsStep& diagnostics, std::function<void()> next);

}  // namespace qv::commandline

namespace qv {

// A worker's start-up checks: validateParams with the process's key, the
// proxy step printing the discovery's notices on the way.
class StartupValidation final : public StartupCheckStep {
 public:
  StartupValidation(Context& ctx, const AccessKey& key, StartupProxyStep& notices);
  void validateAndPostProcess(Done next) override;

 private:
  Context& ctx_;
  const AccessKey& key_;
  StartupProxyStep& notices_;
};

}  // namespace qv
