/*
 * Wires one process's records together: the constructor connects the context, the fatal-exit
 * routine and the catalogue, and identify() later records the command line and whether this is the
 * main process.
 */
#include "logging/ProcessRecords.hpp"

#include <unistd.h>

#include "logging/AppInstaller.hpp"
#include "platform/System.hpp"

namespace qv {

ProcessRecords::ProcessRecords(Settings loaded, long cataloguePid)
    : settings(std::move(loaded)),
      catalogue(settings.docsHost, settings.webHost, cataloguePid < 0 ? static_cast<long>(::getpid()) : cataloguePid) {
  // Set here because fatal is declared, and so built, after ctx.
  ctx.fatal = &fatal;
  // "--trusted-hosts" appends to these.
  identity.POSSIBLE_ACCES_HEADER_VALUES = settings.allowedWebOrigins;
  fatal.notifyInstaller = [this](const std::string& message, const std::string& type) {
    InstallerPipe pipe;
    // The path is read at the time of the call, so a later change of settings counts.
    pipe.path = settings.installerPipePath;
    sendResponseToAppInstaller(ctx, message, type, pipe);
  };
  ctx.catalogue = &catalogue;
}

void ProcessRecords::identify(std::vector<std::string> args, std::string executablePath) {
  process.args = std::move(args);
  process.executablePath = std::move(executablePath);
  identity.isMainProcess = !platform::getEnv(EnvVars::FORKED_PROCESS_ID).has_value();
  log.isMainProcess = identity.isMainProcess;
}

}  // namespace qv
