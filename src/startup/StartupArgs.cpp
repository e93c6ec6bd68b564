#include "startup/StartupArgs.hpp"

#include "logging/FatalExit.hpp"
#include "netenv/ProxyDiscovery.hpp"

namespace qv {

void processStartupArgs(Context& ctx, std::function<void()> next) {
  const auto& args = ctx.process.args;
  if (!ctx.process.hasArg("--version") && !ctx.process.hasArg("-V")) ctx.fatal->printBannerOnce();
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--key" || args[i] == "-k") && i + 1 < args.size()) ctx.cmd.commandConfigs.key = args[i + 1];
  }
  // Proxy discovery notices. Their place is post-processing, after the
  // log-file switch; they move there with the argument processing.
  printDiscoveryNotices(ctx);
  next();
}

}  // namespace qv
