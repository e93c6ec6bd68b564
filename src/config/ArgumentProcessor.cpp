/*
 * Turns the process arguments into one parsed value, writes it into the shared records and hands
 * the caller's continuation to the remaining start-up steps.
 */
#include "config/ArgumentProcessor.hpp"

#include "config/ApplyFlags.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/FlagTable.hpp"
#include "logging/FatalExit.hpp"
#include "records/Context.hpp"

namespace qv {

ArgumentProcessor::ArgumentProcessor(Context& ctx, AccessKeyDoor& keys, StartupSteps steps,
                                     AppDashboardEvents& dashboard)
    : ctx_(ctx), keys_(keys), steps_(steps), app_(ctx, dashboard) {}

void ArgumentProcessor::processArgs(Done next) {
  const auto& process = ctx_.process;
  if (!process.hasArg("--version") && !process.hasArg("-V")) ctx_.fatal->printBannerOnce();

  std::vector<std::string> full;
  full.push_back(process.executablePath.empty() ? ctx_.env.binaryName : process.executablePath);
  full.insert(full.end(), process.args.begin(), process.args.end());
  // Must come before the parse call, which moves `full` away.
  ctx_.cmd.cmdLineArray = full;
  const ParsedFlags parsed =
      parseFlags(std::move(full), CommandConfiguration(ctx_.settings).getConfigFromParam(), ApplyMode::Startup);
  // Read before the flags are applied, so it is set even when applying them ends start-up.
  noLocalIdentifier_ = parsed.flags.given("localIdentifier") && parsed.flags.text("localIdentifier").empty();

  // On false, `next` is dropped without being called.
  if (!applyFlags(parsed, ctx_, keys_, ApplyMode::Startup)) return;
  commandline::finishStartup(ctx_, steps_, std::move(next));
}

}  // namespace qv
