#include "logging/FatalExit.hpp"

#include <boost/asio/post.hpp>

#include "config/HelpText.hpp"
#include "startup/Context.hpp"

namespace qv {

QvFatalExit::QvFatalExit(Context& ctx) : ctx_(ctx) {
  reportFailure = [](const nlohmann::ordered_json&, std::function<void()> done) { done(); };
}

int QvFatalExit::exitCodeFor(std::optional<int> qvErrorCode) {
  if (!qvErrorCode) return 0;
  switch (*qvErrorCode / 1000) {
    case 1:
      return 126;
    case 2:
      return 2;
    case 3:
      return 127;
    case 4:
      return 1;
    default:
      return 0;
  }
}

void QvFatalExit::printBannerOnce() {
  if (ctx_.global.state.versionShown || !ctx_.global.isMainProcess) return;
  ctx_.log.info("QuorvaneLocal v" + ctx_.env.versionText() + "\n");
  ctx_.global.state.versionShown = true;
}

void QvFatalExit::helpAndExit(ExitRecord record, nlohmann::ordered_json metadata) {
  const int exitCode = exitCodeFor(record.qvErrorCode);
  printBannerOnce();

  nlohmann::ordered_json payload;
  payload["event_name"] = ctx_.global.startupCompleted ? "binary_crash" : "binary_startup_fail";
  payload["message"] = record.message;
  if (record.genre) payload["genre"] = *record.genre;
  if (record.qvErrorCode) payload["qvErrorCode"] = *record.qvErrorCode;
  payload["versionShown"] = ctx_.global.state.versionShown;
  for (auto& [k, v] : metadata.items()) payload[k] = v;

  if (!record.disableHelpSection && ctx_.global.isMainProcess && !record.message.empty()) {
    std::string line;
    if (record.genre == "error") line = " *** Error: ";
    if (record.genre == "deprecation") line = " *** ERROR: ";
    ctx_.log.info(line + record.message);
  }
  // The usage text, when help was asked for.
  if (!record.disableHelpSection && ctx_.global.isMainProcess && usageTextAsked(ctx_)) {
    printUsageText(ctx_, record.genre == "error");
  }
  // The process ends from the report's completion, after everything printed
  // synchronously by the caller.
  reportFailure(payload, [this, exitCode] {
    boost::asio::post(ctx_.io, [this, exitCode] { ctx_.process.exit(exitCode); });
  });
}

}  // namespace qv
