#pragma once
// The self-update: when the service announces a newer release, the worker
// downloads the release archive from the service's host, verifies its first
// entry against the release key, puts it in place of its own executable in
// one step and asks its supervisor for a restart. Any failure leaves the old
// executable where it was, tells the user why, reports the failure to the
// service and goes on with the current version.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logging/QvEvents.hpp"
#include "logging/QvLogger.hpp"
#include "logging/QvRequests.hpp"
#include "net/HttpClient.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "update/StagedExecutable.hpp"

namespace qv {

struct UpdateOptions {
  // The release key (PEM, Ed25519 public key).
  std::string publicKeyPem;
  // Counted from the moment the download has its connection.
  std::chrono::milliseconds downloadTimeout{100000};
  // No release comes near these; a larger download or entry is refused
  // before it fills the memory.
  std::uint64_t maxArchiveBytes = std::uint64_t{512} << 20;
  std::uint64_t maxExecutableBytes = std::uint64_t{512} << 20;
  // The page where users download a release themselves.
  std::string downloadPageUrl;

  static UpdateOptions from(const Settings& settings);
};

// The records the update reads (the announced version, the platform, the
// service host, the executable's path) and the one it writes (updateFailed:
// this run goes on with the current version).
struct UpdateRecords {
  const RunIdentity& identity;
  // The update is the one writer of `updateFailed`.
  RunProgress& progress;
  const SessionFacts& facts;
  const QvEnvironment& env;
  const RepeaterConfig& repeaterConfig;
  const ProcessControl& process;
};

// The update's failure report to the service, which the session sends.
class UpdateFailureReport {
 public:
  // Tells the service the update failed; `acknowledged` when it answered
  // 200 (otherwise the process ends).
  virtual void reportUpdateFailure(std::function<void()> acknowledged) = 0;

 protected:
  ~UpdateFailureReport() = default;
};

class QvUpdater {
 public:
  // The life of one update run.
  //   Idle -> Preparing (the staged file beside the executable)
  //        -> Downloading -> Checking (unpacking, verifying, writing; off the loop)
  //        -> Installing (the rename) -> RestartRequested (waits for the supervisor's SIGTERM)
  //                                   or Continuing (no supervisor to restart it)
  //   any step -> Failed (failure path) -> Continuing (acknowledged) or the process ends.
  // A new run may start from Idle or Continuing.
  enum class State { Idle, Preparing, Downloading, Checking, Installing, RestartRequested, Failed, Continuing };

  // The download goes over the process's route as it stands when it starts
  // (`requests`, which also gives the TLS settings); the records of success
  // and failure go to the service's log collection (`events`).
  QvUpdater(boost::asio::io_context& io, UpdateOptions options, UpdateRecords records, QvLogger& log,
            QvRequests& requests, QvEvents& events, UpdateFailureReport& failureReport);
  ~QvUpdater();
  QvUpdater(const QvUpdater&) = delete;
  QvUpdater& operator=(const QvUpdater&) = delete;

  // The whole update. `continuation` runs when no update is made (not run
  // as its own executable), after a failure the service acknowledged, and
  // after an update that no supervisor can restart; never after a restart
  // was requested.
  void update(std::function<void()> continuation);

  // Removes the staged file of a run the process abandons by ending.
  void abandon();

  State state() const { return state_; }
  // The address of the release archive for this platform.
  std::string archiveUrl() const;

 private:
  struct Run;
  using RunPtr = std::shared_ptr<Run>;

  void download(const RunPtr& run);
  void onDownloaded(const RunPtr& run, boost::system::error_code ec, std::string body);
  void checkAndStage(const RunPtr& run, std::string body);
  void replaceExe(const RunPtr& run, StagedExecutable staged);
  void requestRestart(const RunPtr& run);
  void fail(const RunPtr& run, boost::system::error_code ec);
  void printFailureNote(boost::system::error_code ec);
  // Ships a record {message} of the update's type and `kind`; `done` once
  // it has been sent or has failed.
  void postLog(std::string message, std::string kind, std::function<void()> done);
  std::string latestVersionText() const;

  boost::asio::io_context& io_;
  UpdateOptions options_;
  UpdateRecords r_;
  QvLogger& log_;
  QvRequests& requests_;
  QvEvents& events_;
  UpdateFailureReport& failureReport_;
  State state_ = State::Idle;
  // Where the staged file of the current run lies, for abandon().
  std::string stagedPath_;
  // Unpacking, verifying and writing a release take long enough to stall
  // the loop; one thread, made when first needed.
  std::unique_ptr<boost::asio::thread_pool> workers_;
};

}  // namespace qv
