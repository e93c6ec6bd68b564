// What start-up does after the flags: the JSON settings file, the checks
// and the proxy step; and the local-identifier rules the flags call.

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/AppCompatibility.hpp"
#include "config/ArgParser.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/Masking.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "net/Text.hpp"
#include "platform/System.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"

namespace qv {

// The settings file is read before the checks, so they see the host it sets. The continuation
// holds the context and both steps by reference, so these must outlive the checks, which may call
// it later.
void commandline::finishStartup(Context& ctx, const StartupSteps& steps, std::function<void()> next) {
  processConfigFile(ctx);
  steps.checks.validateAndPostProcess(
      [&ctx, &proxy = steps.proxy, &diagnostics = steps.diagnostics, next = std::move(next)]() mutable {
        proxyStep(ctx, proxy, diagnostics, std::move(next));
      });
}

void commandline::proxyStep(Context& ctx, StartupProxyStep& proxy, StartupDiagnosticsStep& diagnostics,
                            std::function<void()> next) {
  auto& cc = ctx.cmd.commandConfigs;
  proxy.addSystemCertificates();
  // The step that comes last, with or without diagnostics. `next` may be moved out of it, so it
  // must run once only.
  auto route = [&ctx, &cc, &proxy, next = std::move(next)]() mutable {
    if (ctx.switches.setUpProxy) {
      proxy.installProxyRouting(std::move(next));
      return;
    }
    // With no route to install, the local proxy simply becomes the proxy of the process. The reset
    // is needed because an optional that was moved from still holds a value.
    if (cc.localProxy) {
      cc.proxy = std::move(cc.localProxy);
      cc.localProxy.reset();
    }
    next();
  };
  // The switch alone is not enough: without a non-empty URL the diagnostics are skipped and the
  // route follows at once.
  const bool wanted = cc.debugUtil.value_or(false) && cc.debugURL && !cc.debugURL->empty();
  if (wanted) {
    diagnostics.runDiagnostics(std::move(route));
  } else {
    route();
  }
}

StartupValidation::StartupValidation(Context& ctx, const AccessKey& key, StartupProxyStep& notices)
    : ctx_(ctx), key_(key), notices_(notices) {}

void StartupValidation::validateAndPostProcess(Done next) {
  commandline::validateParams(ctx_, key_, notices_, std::move(next));
}

void commandline::processVersion(Context& ctx) {
  std::string line = "Quorvane Local version " + ctx.env.versionText();
  if (ctx.env.name == "dev") line += " Env: " + ctx.env.name;
  ctx.log.infoWithoutFormatting(line);
  // The handler owns the timer through its shared pointer, which keeps it alive after this
  // function returns. The exit comes 10 ms later from the event loop, so the caller gets control
  // back in between.
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.io, std::chrono::milliseconds(10));
  timer->async_wait([&ctx, timer](const boost::system::error_code&) { ctx.process.exit(0); });
}

bool commandline::applyLocalIdentifier(Context& ctx, const std::string& identifier) {
  const auto& infos = ctx.env.infos;
  ctx.log.infoMain(checkForApp(ctx) ? infos.APP_IDENTIFIER : infos.CUSTOM_LOCAL_IDENTIFIER);
  // An empty value counts as handled: the result is true and `tunnelIdentifier` stays as it was.
  if (identifier.empty()) {
    CatalogueOptions line0;
    line0.printableIndex = 0;
    consoleErrorCode(ctx, 2005, line0);
    return true;
  }
  if (!setLocalIdentifier(ctx, identifier, "--local-identifier")) return false;
  if (ctx.identity.isMainProcess) ctx.log.print(QvLogLevel::Other, infos.LOCAL_IDENTIFIER + " " + identifier);
  return true;
}

// The reserved names are tested first, so an identifier that breaks both rules is refused with
// 1004, not 3003. The record changes only after both tests have passed.
bool commandline::setLocalIdentifier(Context& ctx, const std::string& identifier, const std::string& form) {
  if (usedReservedIdentifier(ctx, identifier)) {
    reservedIdentifierExit(ctx, identifier, form);
    return false;
  }
  if (!checkForSpecialCharacters(ctx, identifier)) return false;
  ctx.cmd.commandConfigs.tunnelIdentifier = identifier;
  ctx.identity.onlyGantrel = true;
  return true;
}

bool commandline::usedReservedIdentifier(const Context& ctx, const std::string& identifier) {
  const auto& cmd = ctx.cmd;
  // The app's own identifier is refused on an exact match, in forks too, unless the process was
  // started with the app parameter.
  if (!ctx.process.hasArg(QvConstants::APP_PARAM) && ctx.identity.appIdentifier &&
      identifier == *ctx.identity.appIdentifier)
    return true;
  // A fork's own identifier carries the stem.
  if (!ctx.identity.isMainProcess) return false;
  // Only the start counts: with the stem "quorvane-fork", "quorvane-fork-2" is reserved and
  // "my-quorvane-fork" is not.
  for (const auto& stem : cmd.reservedLocalIdentifiers)
    if (identifier.rfind(stem, 0) == 0) return true;
  return false;
}

void commandline::reservedIdentifierExit(Context& ctx, const std::string& identifier, const std::string& form) {
  ctx.fatal->helpAndExit(
      {"The use of " + identifier + " is disallowed. Please use a different " + form + ".", "error", 1004, true});
  CatalogueOptions options;
  options.printErrorCodeLink = true;
  options.values = {{"identifier", identifier}};
  consoleErrorCode(ctx, 1004, options);
}

bool commandline::checkForSpecialCharacters(Context& ctx, const std::string& identifier) {
  if (identifier.find_first_of("%?/ ") == std::string::npos) return true;
  ctx.fatal->helpAndExit(
      {"The use of special characters like ?, / and space is disallowed. Please rename the identifier.", "error", 3003,
       true});
  CatalogueOptions options;
  options.printErrorCodeLink = true;
  consoleErrorCode(ctx, 3003, options);
  return false;
}

void commandline::processConfigFile(Context& ctx) {
  // The name is always taken inside the executable's folder, even when it
  // begins with "/".
  std::string name = ctx.identity.config_file_path;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  const std::string& exe = ctx.process.executablePath;
  const std::string dir = exe.empty() ? platform::executableDir() : std::filesystem::path(exe).parent_path().string();
  const std::string path = dir + "/" + name;
  std::error_code ec;
  // A missing file is normal and passes without a word; the error code keeps a failed lookup from
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return;
  const auto file = platform::readSmallFile(path, Settings::MAX_FILE_BYTES);
  if (file.status == platform::SmallFile::Status::TooLarge) {
    ctx.log.warning("Ignoring the settings file " + path + ": it is larger than " +
                    std::to_string(Settings::MAX_FILE_BYTES) + " bytes");
    return;
  }
  // The text is parsed before the read status is looked at, since a failed read and a text that is
  // no JSON object share one warning.
  auto json = net::parseJson(file.text, false);
  if (file.status != platform::SmallFile::Status::Read || json.is_discarded() || !json.is_object()) {
    ctx.log.warning("Ignoring the settings file " + path + ": it is not a JSON object");
    return;
  }
  auto host = json.find("qv_host");
  // The type test must come before `get_ref`, which fails on anything but text. A missing, empty
  // or non-text host leaves `qvHost` unchanged.
  if (host == json.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) return;
  ctx.log.print(QvLogLevel::Other, "Setting host from config : " + host->get<std::string>());
  ctx.repeaterConfig.qvHost = host->get<std::string>();
}

}  // namespace qv
