/*
 * Prints the usage text and gives the fatal-exit routine a callback for it. The callback asks
 * usageTextAsked first, so a fatal exit without a request for help prints no usage lines. The
 * options table is built from the context's settings at the moment of printing.
 */
#include "config/HelpText.hpp"

#include "logging/FatalExit.hpp"

#include "config/FlagTable.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"

namespace qv {

bool usageTextAsked(const Context& ctx) { return ctx.cmd.isPrintHelpMessage || ctx.process.hasArg("--help"); }

void printUsageText(Context& ctx, bool withOptions) {
  const std::string exe = "./" + ctx.env.binaryName;
  const std::string example = std::string(EXAMPLE_ACCESS_KEY);
  auto& log = ctx.log;
  log.infoWithoutFormatting("To test an internal server, run:");
  log.infoWithoutFormatting(exe + " --key <KEY>");
  log.infoWithoutFormatting("Example:");
  log.infoWithoutFormatting(exe + " --key " + example);
  log.infoWithoutFormatting("");
  log.infoWithoutFormatting("To test HTML files, run:");
  log.infoWithoutFormatting(exe + " --key <KEY> --folder <full path to local folder>");
  log.infoWithoutFormatting("Example:");
  log.infoWithoutFormatting(exe + " --key " + example + " --folder /Applications/MAMP/htdocs/example/\n");
  // The short form ends here; its last line already carries a closing line break.
  if (!withOptions) return;
  log.infoWithoutFormatting("");
  log.infoWithoutFormatting("The following options are available:");
  log.infoWithoutFormatting(CommandConfiguration(ctx.settings).printHelp());
  log.infoWithoutFormatting("");
  log.infoWithoutFormatting("View more configuration options at " +
                            ctx.settings.webUrl("/local-testing/binary-params") + "\n");
}

void installUsageText(Context& ctx, QvFatalExit& fatal) {
  // The callback keeps a reference to ctx, so the context must outlive every call made through
  // `fatal`.
  fatal.printUsageIfAsked = [&ctx](bool withOptions) {
    if (usageTextAsked(ctx)) printUsageText(ctx, withOptions);
  };
}

}  // namespace qv
