#include "update/QvUpdater.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "net/JsonText.hpp"
#include "platform/Process.hpp"
#include "platform/System.hpp"
#include "records/QvGlobal.hpp"
#include "update/ReleaseArchive.hpp"
#include "update/ReleaseSignature.hpp"
#include "update/UpdateErrors.hpp"
#include "update/UpdateMessages.hpp"

namespace qv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Unpacks the archive, verifies its first entry and writes it to the staged
// file. Runs off the loop on copies; touches no record.
error_code stageRelease(std::string_view body, ReleaseStatement statement, const std::string& publicKeyPem,
                        std::uint64_t maxExecutableBytes, StagedExecutable& staged) {
  ReleaseArchive archive;
  if (auto ec = readReleaseArchive(body, maxExecutableBytes, archive)) return ec;
  statement.mode = archive.mode;
  if (auto ec = verifyReleaseSignature(publicKeyPem, statement, archive.executable, archive.signature)) return ec;
  return staged.write(archive.executable, archive.mode);
}

error_code downloadError(const net::HttpFailure& failure) {
  namespace http = boost::beast::http;
  // An answer that ends before all of its body has arrived did not
  // download, whatever else it carried.
  if (failure.ec == http::error::partial_message) return UpdateError::downloadFailed;
  if (failure.ec == http::error::body_limit) return UpdateError::tooLarge;
  return failure.ec;
}

std::optional<pid_t> supervisorPid() {
  const auto text = platform::getEnv(EnvVars::PARENT_PID);
  if (!text) return std::nullopt;
  long value = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value <= 1) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

struct QvUpdater::Run {
  explicit Run(asio::io_context& io) : clock(io) {}

  std::function<void()> continuation;
  // Until it is handed to the checking step.
  StagedExecutable staged;
  // The download's time-out, from the moment it has its connection.
  asio::steady_timer clock;
  asio::cancellation_signal cancelDownload;
  bool downloadSettled = false;
  bool failed = false;
};

UpdateOptions UpdateOptions::from(const Settings& settings) {
  UpdateOptions o;
  o.publicKeyPem = settings.updatePublicKey;
  o.downloadTimeout = std::chrono::milliseconds(settings.updateDownloadTimeoutMs);
  o.downloadPageUrl = settings.webUrl(UpdateMessages::DOWNLOAD_PAGE_PATH);
  return o;
}

QvUpdater::QvUpdater(asio::io_context& io, UpdateOptions options, UpdateRecords records, QvLogger& log,
                     QvRequests& requests, QvEvents& events, UpdateFailureReport& failureReport)
    : io_(io),
      options_(std::move(options)),
      r_(records),
      log_(log),
      requests_(requests),
      events_(events),
      failureReport_(failureReport) {}

QvUpdater::~QvUpdater() {
  if (workers_) workers_->join();
}

std::string QvUpdater::archiveUrl() const {
  return r_.env.updateBaseUrl(r_.repeaterConfig) + r_.env.binaryName + "-" + r_.identity.osName.value_or("") + ".zip";
}

std::string QvUpdater::latestVersionText() const { return r_.facts.latestVersion.value_or("undefined"); }

void QvUpdater::update(std::function<void()> continuation) {
  // One run at a time; after a restart was requested the process is ending.
  if (state_ != State::Idle && state_ != State::Continuing) return;
  log_.info(UpdateMessages::FRAME);
  log_.info(UpdateMessages::UPDATING);
  if (r_.identity.nodeExecMode.value_or("") != "binary") {
    if (continuation) continuation();
    return;
  }
  auto run = std::make_shared<Run>(io_);
  run->continuation = std::move(continuation);
  state_ = State::Preparing;
  // The new executable is written beside the old one; a folder that takes
  // no new file fails here, before anything is downloaded.
  const auto& target = r_.process.executablePath;
  if (target.empty())
    return fail(run, boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
  if (auto ec = StagedExecutable::create(target, run->staged)) return fail(run, ec);
  stagedPath_ = run->staged.path();
  download(run);
}

void QvUpdater::download(const RunPtr& run) {
  state_ = State::Downloading;
  const std::string address = archiveUrl();
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail(run, boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  const boost::urls::url_view url = *parsed;

  net::HttpRequest request;
  request.method = "GET";
  request.target.scheme = net::Scheme::Https;
  request.target.host = std::string(url.host_address());
  request.target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
  request.target.url = std::string(url.buffer());
  request.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  request.bodyLimit = options_.maxArchiveBytes;
  request.cancel = run->cancelDownload.slot();

  // The time-out counts from the moment the request has its connection,
  // which takes the process's route as it stands when the download starts.
  net::StreamOpener opener = [this, run](asio::any_io_executor ex, const net::StreamTarget& target,
                                         asio::cancellation_slot slot, net::OpenHandler done) {
    requests_.openStream(ex, target, slot,
                         [this, run, done = std::move(done)](error_code ec, net::OpenedStream stream) {
                           if (!ec && !run->downloadSettled) {
                             run->clock.expires_after(options_.downloadTimeout);
                             run->clock.async_wait([this, run](error_code waitError) {
                               if (waitError || run->downloadSettled) return;
                               run->downloadSettled = true;
                               run->cancelDownload.emit(asio::cancellation_type::all);
                               onDownloaded(run, UpdateError::downloadFailed, {});
                             });
                           }
                           done(ec, std::move(stream));
                         });
  };
  net::sendHttpRequest(io_.get_executor(), requests_.contextFor(net::Scheme::Https), opener, std::move(request),
                       [this, run](std::optional<net::HttpFailure> failure, net::HttpResponse response) {
                         if (run->downloadSettled) return;
                         run->downloadSettled = true;
                         run->clock.cancel();
                         // The status is not looked at: whatever body arrived is taken for
                         // the archive, and what is not one fails its checks.
                         if (failure) return onDownloaded(run, downloadError(*failure), {});
                         onDownloaded(run, {}, std::move(response.body));
                       });
}

void QvUpdater::onDownloaded(const RunPtr& run, error_code ec, std::string body) {
  if (ec) return fail(run, ec);
  checkAndStage(run, std::move(body));
}

void QvUpdater::checkAndStage(const RunPtr& run, std::string body) {
  state_ = State::Checking;
  if (!workers_) workers_ = std::make_unique<asio::thread_pool>(1);
  ReleaseStatement statement{r_.identity.osName.value_or(""), latestVersionText(), std::nullopt};
  asio::post(*workers_,
             [this, run, body = std::move(body), statement = std::move(statement), key = options_.publicKeyPem,
              maxBytes = options_.maxExecutableBytes, staged = std::move(run->staged)]() mutable {
               const error_code ec = stageRelease(body, std::move(statement), key, maxBytes, staged);
               body = std::string();
               // The run (its timer, its continuation) belongs to the loop: this thread
               // hands its reference over instead of dropping it.
               asio::post(io_, [this, run = std::move(run), ec, staged = std::move(staged)]() mutable {
                 if (ec) {
                   staged.discard();
                   return fail(run, ec);
                 }
                 replaceExe(run, std::move(staged));
               });
             });
}

void QvUpdater::replaceExe(const RunPtr& run, StagedExecutable staged) {
  state_ = State::Installing;
  if (auto ec = staged.install()) {
    staged.discard();
    return fail(run, ec);
  }
  stagedPath_.clear();
  // Only now is the new version in place.
  log_.info(UpdateMessages::UPDATED_TO + latestVersionText());
  log_.info(UpdateMessages::FRAME);
  log_.info("");
  // The record goes out before the restart ends this process.
  postLog(UpdateMessages::SUCCESS_RECORD, UpdateMessages::SUCCESS_KIND, [this, run] { requestRestart(run); });
}

void QvUpdater::requestRestart(const RunPtr& run) {
  // Only the supervisor that started this worker restarts it. A daemon
  // child, or a worker whose supervisor has gone, names a process that is
  // not its parent (and whose id may belong to anything by now).
  const auto pid = supervisorPid();
  if (pid && platform::isParentProcess(*pid) && platform::sendSignal(*pid, SIGQUIT)) {
    state_ = State::RestartRequested;
    return;
  }
  log_.info(UpdateMessages::NEXT_START);
  // This run goes on with the current version, as after a failure: the
  // session then starts the forks it held back for the restart.
  r_.progress.updateFailed = true;
  state_ = State::Continuing;
  auto continuation = std::move(run->continuation);
  if (continuation) continuation();
}

void QvUpdater::fail(const RunPtr& run, error_code ec) {
  // Two reports of one failure (a response error, then a request error)
  // take the failure path once.
  if (run->failed) return;
  run->failed = true;
  state_ = State::Failed;
  run->downloadSettled = true;
  run->clock.cancel();
  run->cancelDownload.emit(asio::cancellation_type::all);
  // The executable was never touched; the staged file goes.
  run->staged.discard();
  stagedPath_.clear();

  log_.verbose("Self-update failed: " + ec.message());
  printFailureNote(ec);
  nlohmann::ordered_json record;
  record["msg"] = ec.message();
  record["code"] = updateErrorCodeName(ec);
  postLog(UpdateMessages::FAILURE_RECORD + net::jsonText(record), UpdateMessages::FAILURE_KIND, {});
  r_.progress.updateFailed = true;

  auto continuation = std::move(run->continuation);
  auto goOn = [this, continuation = std::move(continuation)] {
    state_ = State::Continuing;
    if (continuation) continuation();
  };
  failureReport_.reportUpdateFailure(std::move(goOn));
}

void QvUpdater::postLog(std::string message, std::string kind, std::function<void()> done) {
  nlohmann::ordered_json record;
  record["message"] = std::move(message);
  events_.postLogsToMurlox(std::move(record), UpdateMessages::RECORD_TYPE, std::move(kind), false, std::move(done));
}

void QvUpdater::printFailureNote(error_code ec) {
  namespace m = UpdateMessages;
  log_.info("");
  log_.info(m::NOTE_BEFORE_VERSION + latestVersionText() + m::NOTE_AFTER_VERSION);
  switch (classifyUpdateFailure(ec)) {
    case UpdateFailureKind::SlowConnection:
      log_.info(m::DUE_TO_SLOW_CONNECTION);
      log_.info("");
      log_.info(m::PLEASE_DOWNLOAD + options_.downloadPageUrl);
      break;
    case UpdateFailureKind::BadRequest:
      log_.info(m::DUE_TO_BAD_REQUEST);
      log_.info("");
      log_.info(m::PLEASE_DOWNLOAD + options_.downloadPageUrl);
      break;
    case UpdateFailureKind::WritePermission: {
      const auto& path = r_.process.executablePath;
      log_.info(m::DUE_TO_WRITE_PERMISSION + path.substr(0, path.rfind('/') + 1));
      log_.info("");
      log_.info(m::DOWNLOAD_BINARY + options_.downloadPageUrl);
      log_.info(m::OVERWRITE_BINARY);
      break;
    }
  }
  log_.info("");
  log_.info(m::CONTINUING + r_.env.versionText());
  log_.info(m::FRAME);
}

void QvUpdater::abandon() {
  // Called as the process ends; the checking step may still be writing the
  // file, which then simply has no name any more.
  if (!stagedPath_.empty()) ::unlink(stagedPath_.c_str());
  stagedPath_.clear();
}

}  // namespace qv
