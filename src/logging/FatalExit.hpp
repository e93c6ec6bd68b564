#pragma once
// The one fatal-exit routine of every process.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/CommandConfigs.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"

namespace qv {

class QvLogger;
class QvErrorCatalogue;

// What the routine reads and writes: whether the banner was shown and
// start-up completed (the state record), the version, the daemon's hooks and
// the process's one way out.
struct FatalExitRecords {
  const RunIdentity& identity;
  // The banner, printed once (this routine is its one writer), and whether
  // the start-up had completed.
  RunProgress& progress;
  const QvEnvironment& env;
  const CommandLineProcessor& cmd;
  ProcessControl& process;
};

struct ExitRecord {
  std::string message;
  std::optional<std::string> genre;  // "error", "deprecation", "notify"
  std::optional<int> qvErrorCode;
  bool disableHelpSection = false;  // the caller prints its own catalogue lines
};

class QvFatalExit {
 public:
  QvFatalExit(boost::asio::io_context& io, FatalExitRecords records, QvLogger& log, const QvErrorCatalogue& catalogue);
  ~QvFatalExit();

  // Prints the banner, the error line and help, reports the failure and ends
  // the process once the report has answered or failed (or after
  // `reportTimeout` at the latest). Returns at once: what the caller prints
  // right after the call still reaches the console. May be entered more than
  // once; the first report to complete ends the process.
  void helpAndExit(ExitRecord record, nlohmann::ordered_json metadata = nlohmann::ordered_json::object());

  // Prints "QuorvaneLocal v8.9" once per process (not in forks).
  void printBannerOnce();

  // The exit code of a code: its catalogue entry's, else the code of its
  // group (1xxx 126, 2xxx 2, 3xxx 127, 4xxx 1), so that a failure never ends
  // with 0; no code gives 0.
  static int exitCodeFor(std::optional<int> qvErrorCode);
  int exitCodeOf(std::optional<int> qvErrorCode) const;

  // Posts the failure report and calls `done` when it has answered or failed.
  // Until events are wired this answers at once.
  std::function<void(const nlohmann::ordered_json& payload, std::function<void()> done)> reportFailure;
  // The longest the process waits for the report.
  std::chrono::milliseconds reportTimeout{3000};
  // Prints the usage text when help was asked for (with the options table
  // after an error). The command line owns that text and sets this; empty:
  // no usage text.
  std::function<void(bool withOptions)> printUsageIfAsked;
  // The message to the desktop installer in app mode ({message, type});
  // empty: none.
  std::function<void(const std::string& message, const std::string& type)> notifyInstaller;

 private:
  void finish(int exitCode);

  boost::asio::io_context& io_;
  FatalExitRecords r_;
  QvLogger& log_;
  const QvErrorCatalogue& catalogue_;
  bool finished_ = false;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace qv
