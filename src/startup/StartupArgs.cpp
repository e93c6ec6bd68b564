#include "startup/StartupArgs.hpp"

#include <cmath>
#include <cstdlib>

#include "logging/FatalExit.hpp"
#include "logging/LogFile.hpp"
#include "netenv/ProxyDiscovery.hpp"

namespace qv {

namespace {

// ---- Stand-in until the full argument parser takes over: the logging flags
// ("--utc-logging", "--log-file [value]", "--verbose [n]") and the log-file
// steps of the checks and post-processing.

bool looksLikeFlag(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// The value after a flag, or "" when the flag ends the list or another flag follows.
std::optional<std::string> flagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) return (i + 1 < args.size() && !looksLikeFlag(args[i + 1])) ? args[i + 1] : std::string();
    if (args[i].rfind(flag + "=", 0) == 0) return args[i].substr(flag.size() + 1);
  }
  return std::nullopt;
}

// Detail switches by "--verbose": 1 verbose, 2 adds debug, 3 adds request
// parsing, 4 adds extra verbose; a bare flag counts as 1, anything else as nothing.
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

}  // namespace

void processStartupArgs(Context& ctx, std::function<void()> next) {
  const auto& args = ctx.process.args;
  if (!ctx.process.hasArg("--version") && !ctx.process.hasArg("-V")) ctx.fatal->printBannerOnce();
  // The argument list forks and reports are built from: executable path first.
  ctx.cmd.cmdLineArray = {ctx.process.executablePath};
  ctx.cmd.cmdLineArray.insert(ctx.cmd.cmdLineArray.end(), args.begin(), args.end());
  if (ctx.process.hasArg("--utc-logging")) ctx.log.utcLogging = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--key" || args[i] == "-k") && i + 1 < args.size()) ctx.cmd.commandConfigs.key = args[i + 1];
  }
  if (auto logFile = flagValue(args, "--log-file")) ctx.cmd.commandConfigs.logFilePath = *logFile;
  if (auto verbose = flagValue(args, "--verbose")) {
    ctx.cmd.commandConfigs.logLevel =
        verbose->empty() ? nlohmann::json(true) : nlohmann::json(*verbose);
  }
  if (!checkLogFileSetting(ctx)) return;
  if (!applyLogFileSetting(ctx)) return;
  applyLogLevel(ctx);
  // Proxy discovery notices. Their place is post-processing, after the
  // log-file switch; they move there with the argument processing.
  printDiscoveryNotices(ctx);
  next();
}

}  // namespace qv
