/*
 * Ends the process after a fatal error. helpAndExit settles the exit code and builds the report
 * first, then prints and calls the daemon hook while the report and its timeout wait in the
 * io_context. Both of those lead to finish, which lets the first one through and hands its code to
 * the process record. The exit therefore needs the loop to keep running after the call has
 * returned. finished_ and timers_ are shared, without a lock, by calls that overlap.
 */
#include "logging/FatalExit.hpp"

#include <boost/asio/post.hpp>

#include "logging/Catalogue.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/QvLogger.hpp"
#include "platform/System.hpp"

namespace qv {

QvFatalExit::QvFatalExit(boost::asio::io_context& io, FatalExitRecords records, QvLogger& log,
                         const QvErrorCatalogue& catalogue)
    : io_(io), r_(records), log_(log), catalogue_(catalogue) {
  reportFailure = [](const nlohmann::ordered_json&, std::function<void()> done) { done(); };
}

QvFatalExit::~QvFatalExit() = default;

int QvFatalExit::exitCodeFor(std::optional<int> qvErrorCode) {
  if (!qvErrorCode) return 0;
  // Integer division leaves the group: 3006 / 1000 is 3, which gives 127.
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

int QvFatalExit::exitCodeOf(std::optional<int> qvErrorCode) const {
  if (qvErrorCode) {
    if (auto posix = catalogue_.fetchPosixFromErrorCode(*qvErrorCode)) return *posix;
  }
  return exitCodeFor(qvErrorCode);
}

void QvFatalExit::printBannerOnce() {
  if (r_.progress.versionShown || !r_.identity.isMainProcess) return;
  log_.info("QuorvaneLocal v" + r_.env.versionText() + "\n");
  r_.progress.versionShown = true;
}

void QvFatalExit::helpAndExit(ExitRecord record, nlohmann::ordered_json metadata) {
  const int exitCode = exitCodeOf(record.qvErrorCode);
  printBannerOnce();

  nlohmann::ordered_json payload;
  payload["event_name"] = r_.progress.startupCompleted ? "binary_crash" : "binary_startup_fail";
  payload["message"] = record.message;
  if (record.genre) payload["genre"] = *record.genre;
  if (record.qvErrorCode) payload["qvErrorCode"] = *record.qvErrorCode;
  payload["versionShown"] = r_.progress.versionShown;
  // Merged last, so a metadata key that repeats one set above replaces its value.
  if (metadata.is_object())
    for (auto& [k, v] : metadata.items()) payload[k] = v;

  // The report starts on the next turn of the loop and the exit follows its
  // completion, so everything the caller prints or posts right after this
  // call still comes out. A report that never answers cannot hold the
  // process open.
  boost::asio::post(io_, [this, exitCode, payload = std::move(payload)] {
    // A reportFailure that calls `done` at once, as the default does, still exits one turn later,
    // behind the handlers already queued.
    reportFailure(payload, [this, exitCode] { boost::asio::post(io_, [this, exitCode] { finish(exitCode); }); });
  });
  auto timer = std::make_unique<boost::asio::steady_timer>(io_, reportTimeout);
  timer->async_wait([this, exitCode](const boost::system::error_code& ec) {
    if (!ec) finish(exitCode);
  });
  // Destroying a timer cancels its wait, so it is kept here until finish; a second call adds its
  // own.
  timers_.push_back(std::move(timer));

  const bool isFork = !r_.identity.isMainProcess;
  if (!record.disableHelpSection && !isFork) {
    if (!record.message.empty()) {
      std::string line;
      if (record.genre == "error") line = " *** Error: ";
      if (record.genre == "deprecation") line = " *** ERROR: ";
      line += record.message;
      if (r_.identity.isApp.value_or(false) && notifyInstaller) notifyInstaller(record.message, "Error");
      log_.info(line);
      log_.info(defaultHelpMessage());
    }
    if (printUsageIfAsked) printUsageIfAsked(record.genre == "error");
  }

  // Its forks, when this process ends them, close without telling the service either.
  if (record.genre == "notify") platform::setEnv(EnvVars::NOTIFY_AND_CLOSE, "true");

  if (r_.cmd.daemon.onDisconnect) {
    nlohmann::json errorRecord;
    errorRecord["message"] = record.message;
    if (record.genre) errorRecord["genre"] = *record.genre;
    if (record.qvErrorCode) errorRecord["qvErrorCode"] = *record.qvErrorCode;
    r_.cmd.daemon.onDisconnect(errorRecord);
  }
}

void QvFatalExit::finish(int exitCode) {
  // The report's answer and the timeout can both arrive, and so can those of a second call; the
  // first one decides the exit code.
  if (finished_) return;
  finished_ = true;
  for (auto& t : timers_) t->cancel();
  r_.process.exit(exitCode);
}

}  // namespace qv
