#include "config/StartupChecks.hpp"

#include <cmath>
#include <cstdlib>

#include "logging/LogFile.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "startup/Context.hpp"

namespace qv {

void applyLogLevel(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (!cc.logLevel) return;
  double level = NAN;
  if (cc.logLevel->is_boolean()) {
    level = cc.logLevel->get<bool>() ? 1 : 0;
  } else if (cc.logLevel->is_number()) {
    level = cc.logLevel->get<double>();
  } else if (cc.logLevel->is_string()) {
    const auto& text = cc.logLevel->get_ref<const std::string&>();
    char* end = nullptr;
    level = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') level = NAN;
  }
  const bool main = ctx.global.isMainProcess;
  if (level == 1) {
    cc.verboseLogging = true;
    if (main) ctx.log.verbose("Setting output as verbose");
  } else if (level == 2) {
    cc.verboseLogging = cc.debugLogging = true;
    if (main) ctx.log.verbose("Setting output as extra verbose");
  } else if (level == 3 || level == 4) {
    cc.verboseLogging = cc.requestParsing = cc.debugLogging = true;
    if (level == 4) cc.extraVerboseLogging = true;
    if (main) {
      ctx.log.verbose("Binary semantic version is v" + ctx.env.semanticBinaryVersion);
      ctx.log.verbose("Setting output as extra verbose with request parsing");
    }
  }
}


void validateAndPostProcess(Context& ctx, std::function<void()> next) {
  if (!checkLogFileSetting(ctx)) return;
  if (!applyLogFileSetting(ctx)) return;
  applyLogLevel(ctx);
  ctx.cmd.applyParallelRuns(ctx);
  if (ctx.global.isMainProcess) printDiscoveryNotices(ctx);
  next();
}

}  // namespace qv
