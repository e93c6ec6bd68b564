// The requests to the service's web application and what their answers and
// failures mean.

#include "session/QvConnectionManager.hpp"
#include "config/CommandLineProcessor.hpp"

#include <cmath>
#include <thread>

#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "net/UrlText.hpp"
#include "platform/System.hpp"
#include "session/ServiceParams.hpp"
#include "session/ServiceRequest.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"

namespace qv {

namespace {

using nlohmann::ordered_json;

// A whole number the way the service's answers are read: a number, or the
// leading integer of a text; 0 for anything else.
int integerValue(const ordered_json& value) {
  // Text is read by its leading number: "12abc" gives 12 and "3.9" gives 3, while "abc" stays NAN
  // and ends as 0.
  double d = NAN;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) d = NAN;
  }
  // The range test comes before the cast, since casting a double that int cannot hold is
  // undefined. A value beyond a million either way becomes 0, not the nearest bound.
  if (std::isnan(d) || d > 1e6 || d < -1e6) return 0;
  return static_cast<int>(std::trunc(d));
}

// The most processes one run starts (the main worker included): a setting,
// else the larger of the ten that "--parallel-runs" may ask for and the
// number of logical processors.
int maxForkProcesses(const Settings& settings) {
  // Without a setting, a machine with 4 logical processors gets 10 and one with 32 gets 32.
  // hardware_concurrency may return 0 when the number is unknown, which also gives 10.
  if (settings.maxForkProcesses > 0) return settings.maxForkProcesses;
  return static_cast<int>(std::max(10u, std::thread::hardware_concurrency()));
}

bool isTrueOrText(const ordered_json& value) {
  return (value.is_boolean() && value.get<bool>()) || (value.is_string() && value.get<std::string>() == "true");
}

}  // namespace

// The callbacks of one allocation request; each is used at most once.
struct QvConnectionManager::PortCallbacks {
  Done ok;
  ErrorCallback err;
  UpdateEntry update;
  ordered_json metadata = ordered_json::object();

  void fail(const PortsFailure& failure) {
    // Emptied before the call, so a second failure, even one raised from inside the callback,
    // finds nothing to call. The explicit nullptr is needed because a moved-from std::function may
    // still hold something.
    auto callback = std::move(err);
    err = nullptr;
    if (callback) callback(failure);
  }
};

QvConnectionManager::QvConnectionManager(boost::asio::io_context& io, SessionRecords records, QvLogger& log,
                                         QvRequests& requests, QvFatalExit& fatal, const QvErrorCatalogue& catalogue,
                                         TunnelledStreams& streams, SessionPeers peers)
    : io_(io),
      r_(records),
      log_(log),
      requests_(requests),
      fatal_(fatal),
      catalogue_(catalogue),
      peers_(peers),
      pool_(io, RepeaterPoolOptions::from(records.settings), records.repeaterConfig, records.keys.accessKey(),
            records.identity, records.switches, records.facts, records.tunnelFacts, log, streams,
            {*this, *this, peers.telemetry, peers.urlFetches}) {}

QvConnectionManager::~QvConnectionManager() = default;

void QvConnectionManager::printCatalogueEntry(int code, const CatalogueOptions& options) {
  consoleErrorCode(io_, log_, &catalogue_, code, options);
}

QvConnectionManager::ErrorCallback QvConnectionManager::portsErrorCallback() {
  // The returned callback holds `this`, so the manager must outlive any request or timer that
  // carries it.
  return [this](const PortsFailure& failure) { getPortsErrorCallBack(failure); };
}

QvConnectionManager::UpdateEntry QvConnectionManager::updateEntry() {
  return [this](std::function<void()> continuation) { peers_.update.selfUpdate(std::move(continuation)); };
}

void QvConnectionManager::openTunnel(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                                     boost::asio::cancellation_slot slot, net::OpenHandler done) {
  requests_.openTunnel(ex, target, slot, std::move(done));
}

void QvConnectionManager::openStream(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                                     boost::asio::cancellation_slot slot, net::OpenHandler done) {
  requests_.openStream(ex, target, slot, std::move(done));
}

std::shared_ptr<boost::asio::ssl::context> QvConnectionManager::tlsContext() { return requests_.sharedTlsContext(); }

// Asks for an allocation with no caller waiting: success does nothing further and a failure goes
// to the session's own handler.
void QvConnectionManager::requestAllocation() { getPortFromRails(getPortsSuccessDummyCallBack, portsErrorCallback()); }

void QvConnectionManager::closedByRepeater(std::string message) {
  fatal_.helpAndExit({std::move(message), "notify", 4006, false});
}

void QvConnectionManager::pushEvent(ordered_json event) { peers_.telemetry.pushToTavix(std::move(event)); }

// Sends one request to the service and sorts its outcome for `done`. Answer carries an HTTP
// status, which may be an error status. Failed carries the error of a request that got no usable
// answer. Empty means that the time-out was already dealt with here and the caller has nothing
// left to do.
void QvConnectionManager::sendRequestToRails(const std::string& path, const std::string& method,
                                             const ordered_json& own, std::function<void(RailsReply)> done,
                                             bool stopRequest) {
  const std::string& host = r_.repeaterConfig.qvHost;
  const std::string base = xhrProtocol(host) + host;
  ordered_json params = apiParamsToQuorvane(r_);
  // Copied after the common parameters, so a request's own value wins when both have the same
  // name.
  for (const auto& [name, value] : own.items()) params[name] = value;
  const auto encoded = encodeServiceRequest(method, path, params);
  ordered_json metadata = requests_.generateMetadataForErrorEvent(base + path);

  RequestOptions options;
  options.headers = net::HeaderList{{"Content-type", "application/json"}};
  options.timeout = std::chrono::milliseconds(r_.settings.serviceRequestTimeoutMs);
  requests_.request(method, base + encoded.target, std::move(options), encoded.body, metadata,
                    [this, metadata, stopRequest, done = std::move(done)](RequestOutcome outcome) {
                      // Once the runner is stopping, an ordinary reply is dropped and `done` is
                      // never called. Requests made with `stopRequest` belong to the shutdown
                      // itself and still get their reply.
                      if (!stopRequest && peers_.runner.stopping()) return;
                      RailsReply reply;
                      if (outcome.ok()) {
                        reply.kind = RailsReply::Kind::Answer;
                        reply.result = std::move(*outcome.value);
                        reply.metadata = reply.result.metadata;
                        return done(std::move(reply));
                      }
                      const ordered_json& errorMetadata =
                          outcome.error && outcome.error->metadata.is_object() ? outcome.error->metadata : metadata;
                      // A stop request that times out skips this branch and reaches `done` as an
                      // answer or a failure further down, so a slow service does not turn a
                      // shutdown into a fatal exit.
                      if (!stopRequest && outcome.errorAs<HTTPTimeoutError>()) {
                        // However the caller would go on, a request that times out ends the
                        // process.
                        fatal_.helpAndExit({"Request timed-out.", "error", 4002, true}, errorMetadata);
                        CatalogueOptions line0;
                        line0.printableIndex = 0;
                        line0.printErrorCodeLink = true;
                        printCatalogueEntry(4002, line0);
                        // Callers return at once on Empty, which keeps them from reporting the
                        // same time-out a second time.
                        reply.kind = RailsReply::Kind::Empty;
                        return done(std::move(reply));
                      }
                      // Needs a status outside 200 to 299. A 502 with an HTML page becomes an
                      // answer with status 502, while an error that came with a 200 goes on to
                      // Failed. The body is not filled in, so a 403 that arrives this way has no
                      // message and leads to the back-off.
                      if (const int status = outcome.error ? outcome.error->answerStatus : 0;
                          status != 0 && (status < 200 || status > 299)) {
                        // An error answer (a proxy's refusal with its HTML page, say)
                        // is a status, not a network failure, whatever its body.
                        if (outcome.errorAs<ConnectionError>()) log_.verbose(outcome.error->message());
                        reply.kind = RailsReply::Kind::Answer;
                        reply.result.statusCode = status;
                        reply.result.metadata = errorMetadata;
                        reply.metadata = errorMetadata;
                        return done(std::move(reply));
                      }
                      reply.kind = RailsReply::Kind::Failed;
                      reply.error = outcome.error;
                      reply.metadata = errorMetadata;
                      done(std::move(reply));
                    });
}

// First step of a start outside app mode: learns how many processes to run, starts the forks
// unless an update is announced, then calls `ok`, which goes on to the allocation.
void QvConnectionManager::getForksToRunFromRails(Done ok, ErrorCallback err) {
  ordered_json record;
  record["message"] = "Proxy-Port Request Sent";
  peers_.telemetry.postLogsToMurlox(std::move(record), "binary_log", "request_sent", false);
  const auto counts = peers_.instances.countInstances();
  // Half the non-fork count, kept as a fraction: with 3 non-forks among 7 instances the service is
  // sent 1.5 and 5.5.
  const double binaryInstances = counts.nonForks / 2.0;
  ordered_json own;
  own["binaryInstances"] = binaryInstances;
  own["totalInstances"] = counts.all - binaryInstances;
  own["numCPU"] = std::max(1u, std::thread::hardware_concurrency());

  sendRequestToRails("/proxy/get_forks", "GET", own, [this, ok, err](RailsReply reply) {
    if (reply.kind == RailsReply::Kind::Empty) return;
    if (reply.kind == RailsReply::Kind::Failed) {
      if (err) err({std::nullopt, nullptr, reply.error, reply.metadata});
      return;
    }
    const auto& result = reply.result;
    if (result.statusCode != 200 || !isTruthy(result.body)) {
      auto& utils = pool_.utils;
      // Set before `err` is called, because the handler behind it may back off and later run
      // whatever is registered here. The retry reports to the session's own handler, not to the
      // `err` of the first call, but keeps the same `ok`.
      utils.retryConnectionFunction = [this](Done success, UpdateEntry) {
        getForksToRunFromRails(std::move(success), portsErrorCallback());
      };
      utils.retryConnectionSuccessCallback = ok;
      if (err) err({result.statusCode, result.body, nullptr, reply.metadata});
      return;
    }
    auto& f = r_.facts;
    // A missing or unreadable count becomes 0, and startForks then starts nothing.
    f.forksCount = integerValue(memberOf(result.body, "forks"));
    // Every process is a worker of its own with its repeater connections:
    // the service cannot make this machine start more than it can carry.
    if (const int limit = maxForkProcesses(r_.settings); f.forksCount > limit) {
      log_.warning("The service asks for " + std::to_string(f.forksCount) + " processes; " + std::to_string(limit) +
                   " are started.");
      f.forksCount = limit;
    }
    // Printed after the cap, so the user is told the number that really applies.
    if (r_.cmd.isParallelRunsNonNum) {
      CatalogueOptions both;
      both.values = {{"assigned_forks_count", std::to_string(f.forksCount)}};
      printCatalogueEntry(3008, both);
    }
    // A null or missing member leaves the value from an earlier answer in place.
    if (auto userId = memberOf(result.body, "user_id"); !userId.is_null()) f.userId = nlohmann::json(userId);
    if (auto url = memberOf(result.body, "wexim_log_url"); url.is_string()) f.weximLogUrl = url.get<std::string>();
    const auto versionUpdate = memberOf(result.body, "version_update");
    // Here the flag is the boolean true or the number 1; the allocation's answer carries its flag
    // as the text "true" instead.
    const bool updating =
        (versionUpdate.is_boolean() && versionUpdate.get<bool>()) || (versionUpdate.is_number() && versionUpdate == 1);
    // With an update announced the forks are held back, but `ok` still runs. handlePortAnswer
    // starts them later if the update fails.
    if (!updating) startForks(f.forksCount);
    if (ok) ok();
  });
}

void QvConnectionManager::startForks(int count) {
  // The count includes this process, so 1 asks for no fork, and 0 or a negative count is ignored
  // as well.
  if (count > 1) peers_.forks.startForks(count);
}

// Requests the tunnel allocation. It registers itself as the request to retry before sending,
// replacing the fork request there, so the back-off repeats the step that was reached last.
void QvConnectionManager::getPortFromRails(Done ok, ErrorCallback err, UpdateEntry update) {
  // `ok` and `update` are copied because both are moved into the retry slots below. `err` is
  // moved, since a retry reports to the session's own handler.
  auto cb = std::make_shared<PortCallbacks>(PortCallbacks{ok, std::move(err), update});
  auto& utils = pool_.utils;
  utils.retryConnectionFunction = [this](Done success, UpdateEntry upd) {
    getPortFromRails(std::move(success), portsErrorCallback(), std::move(upd));
  };
  utils.retryConnectionSuccessCallback = std::move(ok);
  utils.retryConnectionUpdateCallback = std::move(update);
  sendRequestToRails("/proxy/port", "POST", getProxyPortParams(r_, log_, peers_.diagnostics.result()),
                     [this, cb](RailsReply reply) { handlePortAnswer(cb, std::move(reply)); });
}

// Works through the allocation's answer in a fixed order: failures first, then the credential,
// then a pending update, then the forks and the allocation itself. Each early return leaves the
// later steps undone.
void QvConnectionManager::handlePortAnswer(const std::shared_ptr<PortCallbacks>& cb, RailsReply reply) {
  if (reply.kind == RailsReply::Kind::Empty) return;
  cb->metadata = reply.metadata;
  if (reply.kind == RailsReply::Kind::Failed) {
    cb->fail({std::nullopt, nullptr, reply.error, reply.metadata});
    return;
  }
  const auto& result = reply.result;
  const auto& body = result.body;
  // Tested before the general status check, which would hand this 403 to the error callback.
  if (result.statusCode == 403 && isTrueOrText(memberOf(body, "set_force_local"))) {
    // The organisation mandates forwarding every host: switch it on for the
    // life of the process and ask again.
    r_.switches.forwardAllHosts = true;
    r_.switches.hostOnly = false;
    commandline::setUpForceLocalConfig(r_.cmd.commandConfigs, r_.repeaterConfig);
    // The callbacks are copied out of `cb`, so the second request answers to the same caller. Its
    // parameters are built afresh and are read from the records changed just above.
    getPortFromRails(cb->ok, cb->err, cb->update);
    CatalogueOptions line0;
    line0.printableIndex = 0;
    printCatalogueEntry(1002, line0);
    return;
  }
  if (result.statusCode != 200) {
    log_.verbose("Quorvane connect response code : " + std::to_string(result.statusCode));
    cb->fail({result.statusCode, body, nullptr, reply.metadata});
    return;
  }
  // A 200 with an empty body is reported from here, not through the error callback, so no back-off
  // follows.
  if (!isTruthy(body)) {
    const std::string message = "Could not connect to " + r_.repeaterConfig.qvHost + ".";
    if (dashboardBranch()) {
      setBinaryRailsConnectionState(message, std::nullopt, eventFields("error", 4002, reply.metadata));
    } else {
      fatal(message, "error", 4002, false, reply.metadata);
    }
    return;
  }
  // The service may answer with another credential for the user. It is stored before the
  // allocation is applied; an empty or unchanged one leaves the stored key alone.
  if (auto token = memberOf(body, "user_token"); token.is_string()) {
    const auto& text = token.get_ref<const std::string&>();
    const AccessKey& key = r_.keys.accessKey();
    if (!text.empty() && text != key.credential()) r_.keys.setAccessKey(key.withCredential(text));
  }
  const auto versionUpdate = memberOf(body, "versionUpdate");
  if (cb->update && versionUpdate.is_string() && versionUpdate.get<std::string>() == "true") {
    if (auto latest = memberOf(body, "latestVersion"); !latest.is_null())
      r_.facts.latestVersion = net::jsonValueText(nlohmann::json(latest));
    if (auto deprecation = memberOf(body, "deprecation_message"); !deprecation.is_null())
      log_.warning("*** " + net::jsonValueText(nlohmann::json(deprecation)));
    // Called through a copy, because finishing the allocation clears cb->update, possibly while
    // this very function is still running. The continuation takes its own copy of the body, as the
    // reply is gone once this handler returns.
    auto update = cb->update;
    update([this, cb, allocation = body] {
      applyAllocationAndFinish(cb, allocation);
      // After a failed update this version keeps running, so the forks held back earlier start
      // now. A count the user gave takes precedence over the service's.
      if (r_.progress.updateFailed) {
        if (r_.identity.userSpecifiedForksCount > 0) r_.facts.forksCount = r_.identity.userSpecifiedForksCount;
        startForks(r_.facts.forksCount);
      }
    });
    return;
  }
  if (r_.identity.userSpecifiedForksCount > 0) {
    r_.facts.forksCount = r_.identity.userSpecifiedForksCount;
    startForks(r_.facts.forksCount);
  }
  applyAllocationAndFinish(cb, body);
}

void QvConnectionManager::applyAllocationAndFinish(const std::shared_ptr<PortCallbacks>& cb,
                                                   const ordered_json& allocation) {
  // An allocation that cannot be applied is passed on as an error without a status. Unless it
  // counts as a certificate failure, the user is shown the general network message, so the verbose
  // line is where the real reason can be read.
  if (auto error = getQvHostPortComplete(allocation)) {
    log_.verbose(*error);
    cb->fail({std::nullopt, nullptr, std::make_shared<const BasicError>(*error), cb->metadata});
    return;
  }
  // Taken out and cleared before it runs, so `ok` may start another request and a second finish on
  // the same `cb` calls nothing.
  auto ok = std::move(cb->ok);
  cb->ok = nullptr;
  cb->update = nullptr;
  if (ok) ok();
}

void QvConnectionManager::blackListRepeaterInQvSession(const std::vector<std::string>& hosts,
                                                       std::function<void(const ordered_json& body)> onAnswer,
                                                       Done onFailure) {
  // Joins the hosts with commas: "a" and "b" become "a,b".
  std::string joined;
  for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
  ordered_json own;
  own["hosts"] = joined;
  sendRequestToRails("/proxy/block_from_qv_session", "POST", own, [onAnswer, onFailure](RailsReply reply) {
    if (reply.kind == RailsReply::Kind::Empty) return;
    if (reply.kind == RailsReply::Kind::Answer && reply.result.statusCode == 200) {
      if (onAnswer) onAnswer(reply.result.body);
      return;
    }
    // Reached on a failed request and on any status but 200; the caller is not told which.
    if (onFailure) onFailure();
  });
}

void QvConnectionManager::sendDisconnectTunnel(Done done) {
  // A process told to close without telling the service (its main worker
  // does that) sends nothing.
  if (platform::getEnv(EnvVars::NOTIFY_AND_CLOSE)) {
    if (done) done();
    return;
  }
  // Sent as a stop request, so it completes while the runner is stopping. `done` runs whatever the
  // outcome, because shutdown must not depend on the service's answer.
  sendRequestToRails(
      "/user/disconnect_tunnel", "GET", ordered_json::object(),
      [done](RailsReply) {
        if (done) done();
      },
      true);
}

// Tells the service that the update failed and goes on only when it answers 200. A refusal or a
// failed request ends the process with exit code 0, while a time-out has already gone through the
// fatal exit.
void QvConnectionManager::sendBinaryUpdateFailed(Done acknowledged) {
  sendRequestToRails("/proxy/binary_update_failed", "GET", ordered_json::object(),
                     [this, acknowledged](RailsReply reply) {
                       if (reply.kind == RailsReply::Kind::Empty) return;
                       if (reply.kind == RailsReply::Kind::Answer && reply.result.statusCode == 200) {
                         if (acknowledged) acknowledged();
                         return;
                       }
                       r_.process.exit(0);
                     });
}

// Decides where a failure goes: true puts it on the dashboard and leaves the process running,
// false leads to the fatal exit. An unset `disableKavrel` or `daemonInstance` counts as false.
bool QvConnectionManager::dashboardBranch() const {
  return peers_.dashboard.dashboardAvailable() && !r_.cmd.commandConfigs.disableKavrel.value_or(false) &&
         r_.identity.enableKavrelDashboard && !r_.identity.daemonInstance.value_or(false);
}

ordered_json QvConnectionManager::eventFields(const std::string& genre, int code, const ordered_json& metadata) const {
  ordered_json fields;
  fields["genre"] = genre;
  fields["qvErrorCode"] = code;
  // Metadata is copied last, so a member named "genre" or "qvErrorCode" replaces the value set
  // above.
  if (metadata.is_object())
    for (const auto& [name, value] : metadata.items()) fields[name] = value;
  return fields;
}

void QvConnectionManager::fatal(const std::string& message, const std::string& genre, int code, bool disableHelpSection,
                                const ordered_json& metadata) {
  fatal_.helpAndExit({message, genre, code, disableHelpSection}, metadata);
}

void QvConnectionManager::getPortsErrorCallBack(const PortsFailure& failure) {
  PortsErrorTexts texts{r_.repeaterConfig.qvHost, r_.settings.serviceDomain,
                        r_.settings.webUrl("/local-testing#modifiers")};
  const auto d = classifyPortsError(failure, texts);
  // Handled before the rest, because this row has no message to show and may still succeed on a
  // later try.
  if (d.row == PortsErrorRow::Unexplained) {
    backOff(failure);
    return;
  }
  const bool toDashboard = dashboardBranch();
  if (d.row == PortsErrorRow::InvalidKey) {
    // The dashboard can only ask for another key when the process started
    // without one; a key given at start that the service refuses ends it.
    if (toDashboard && r_.cmd.keyErrorCode == 2001) {
      CatalogueOptions line0;
      line0.printableIndex = 0;
      printCatalogueEntry(2001, line0);
      CatalogueOptions line1;
      line1.printableIndex = 1;
      line1.printErrorCodeLink = true;
      printCatalogueEntry(2001, line1);
      // The event reports 2001, the missing key the process started with, instead of the 3001 of
      // the refusal.
      setBinaryRailsConnectionState(d.stateMessage, std::nullopt, eventFields("error", 2001, failure.metadata));
      return;
    }
    CatalogueOptions withLink;
    withLink.printErrorCodeLink = true;
    // The catalogue lines replace the usual error line, which the decision for this row tells the
    // fatal exit to leave out.
    printCatalogueEntry(3001, withLink);
    fatal(d.exitMessage, d.genre, d.code, d.disableHelpSection, failure.metadata);
    return;
  }
  if (toDashboard) {
    setBinaryRailsConnectionState(d.stateMessage, d.stateErrorCode, eventFields(d.genre, d.code, failure.metadata));
    return;
  }
  // Logged because the user's message only suggests a cause, while the error names what failed to
  // verify.
  if (d.row == PortsErrorRow::Certificate && failure.error)
    log_.verbose("Certificate validation failed with " + failure.error->code() + ": " + failure.error->name() + ": " +
                 failure.error->message());
  fatal(d.exitMessage, d.genre, d.code, d.disableHelpSection, failure.metadata);
}

// Repeats the registered request after a growing pause, up to a fixed number of times, then gives
// up. One counter serves the fork request and the allocation request together.
void QvConnectionManager::backOff(const PortsFailure& failure) {
  auto& utils = pool_.utils;
  if (retriesConnectingQVCloud < MAX_NUM_OF_RETRIES_QV_CLOUD) {
    ++retriesConnectingQVCloud;
    // The counter has just been raised, so the pauses are 2, 4, 8 and so on. With a retry unit of
    // 1000 ms the first one lasts 2000 ms.
    const int seconds = 1 << retriesConnectingQVCloud;
    CatalogueOptions line0;
    line0.printableIndex = 0;
    line0.values = {{"no_of_seconds", std::to_string(seconds)}};
    printCatalogueEntry(4003, line0);
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io_, std::chrono::milliseconds(static_cast<long long>(seconds) * r_.settings.serviceRetryUnitMs));
    // The handler holds the timer. Without that the last pointer would go at the end of this
    // block, and destroying the timer cancels the wait.
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      if (ec) return;
      auto& u = pool_.utils;
      // The request registers itself again when it is sent.
      auto request = u.retryConnectionFunction;
      // Runs the copy, because registering again overwrites the stored function while it would
      // still be executing. An empty one means the retry was withdrawn in the meantime, and
      // nothing is sent.
      if (request) request(u.retryConnectionSuccessCallback, u.retryConnectionUpdateCallback);
    });
    return;
  }
  // Clears the slots and the counter, so that a later start begins with the full number of tries
  // and no old callbacks.
  utils.retryConnectionFunction = nullptr;
  utils.retryConnectionSuccessCallback = nullptr;
  utils.retryConnectionUpdateCallback = nullptr;
  retriesConnectingQVCloud = 0;
  CatalogueOptions line1;
  line1.printableIndex = 1;
  line1.printErrorCodeLink = true;
  printCatalogueEntry(4003, line1);
  const std::string message = "Could not setup local testing.";
  if (dashboardBranch()) {
    setBinaryRailsConnectionState(message, std::nullopt, eventFields("error", 4003, failure.metadata));
  } else {
    fatal(message, "error", 4003, true, failure.metadata);
  }
}

void QvConnectionManager::setBinaryRailsConnectionState(std::string message, std::optional<int> qvErrorCode,
                                                        std::optional<ordered_json> fields) {
  // Two codes travel separately: `qvErrorCode` goes into the record the dashboard reads, while
  // this one, taken from the event fields, goes to the followers. A refused key leaves the first
  // empty and sets the second to 2001.
  std::optional<int> code;
  if (fields && fields->is_object())
    if (auto it = fields->find("qvErrorCode"); it != fields->end() && it->is_number_integer()) code = it->get<int>();
  // Outside app mode the dashboard follows the failure and opens itself.
  status_.sessionFailed(message, qvErrorCode, !r_.identity.isApp.value_or(false), code);
  // Without fields the state still changes, but no telemetry event is sent.
  if (!fields) return;
  ordered_json event;
  event["event_name"] = "binary_startup_fail";
  event["message"] = message;
  event["versionShown"] = r_.progress.versionShown;
  event["kavrelEnabled"] = true;
  if (fields->is_object())
    for (const auto& [name, value] : fields->items()) event[name] = value;
  pushEvent(std::move(event));
}

}  // namespace qv
