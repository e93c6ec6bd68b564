/*
 * Runs the configure routes in a test without a network, a real proxy or a folder server. One
 * fixture object owns the client's records and also plays the peers that the routes call, so a
 * request goes from the request helper through the routes and back into the fixture's overrides,
 * which note the call. Reconnects, and proxy set-ups if asked, are kept as callbacks until the
 * test runs them. Answers given later land in the same list as immediate ones, so a test posts,
 * runs a held callback and then looks at the list.
 */
#pragma once
// A worker's records with the configure routes over them: events recorded,
// the session's reconnect held until the test answers it, the proxy routes,
// the log file and the folder server replaced by recorders.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/CountingKeyDoor.hpp"
#include "../support/ReconfigurationRecorder.hpp"
#include "../support/TempFiles.hpp"
#include "config/CommandReconfiguration.hpp"
#include "dashboard/ConfigureRoutes.hpp"
#include "logging/ProcessRecords.hpp"
#include "session/SessionKey.hpp"

namespace qv::test {

struct RecordingEvents : dashboard::DashboardEvents {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override {
    sent.emplace_back(std::move(name), std::move(data));
  }
  // Gives the first event of that name, or null if none was sent, so tests assert on the pointer
  // before they read it. It points into `sent`, and a further event may move the elements and
  // leave it dangling.
  const nlohmann::ordered_json* find(const std::string& name) const {
    for (const auto& [n, d] : sent)
      if (n == name) return &d;
    return nullptr;
  }
};

// The fixture passes itself as six peers, so its overrides below are what the routes reach. The
// bases are built before the members, which lets the member initialisers refer to the records
// inherited from them.
struct ConfigureFixture : ProcessRecords,
                          dashboard::ConfigureSession,
                          dashboard::ProxyRoutes,
                          dashboard::OutputFile,
                          dashboard::FolderServing,
                          dashboard::ServiceEvents,
                          dashboard::HomeFolder {
  std::string out;
  RecordingEvents events;
  TempDir home{"qv-home"};
  SessionKey keys;
  ConnectionStatus status;
  ReconfigurationRecorder reconfigurationCalls;
  // Re-configuration changes the key through this door: its changes counted.
  CountingKeyDoor keyDoor{keys};
  // Members are built in the order they are declared, so the key door and the recorder have to
  // stay above this line, and this one above the routes.
  CommandReconfiguration reconf{ctx, keyDoor, reconfigurationCalls};
  // Held reconnects: the test answers them.
  std::vector<std::pair<std::function<void()>, KavrelHelpers::Failure>> reconnects;
  // Proxy set-ups asked for, and whether they answer at once.
  std::vector<std::pair<ProxyRecord, std::function<void(ProxySetupResult)>>> proxySetUps;
  // Set to false before the request to hold the set-up; the test then calls the kept callback
  // itself.
  bool proxySetUpAnswers = true;
  // Empty means that the log file opens; a test puts an error here to make logIntoFile fail.
  std::error_code logFileError;
  std::vector<std::string> logFiles;
  int consoleRestores = 0;
  std::vector<std::string> foldersServed;
  int folderCloses = 0;
  std::vector<nlohmann::ordered_json> serviceEvents;
  dashboard::ConfigureRoutes routes{
      dashboard::ConfigureRecords{identity, switches, analytics, sessionFacts, progress, repeaterConfig, cmd, env,
                                  settings, keys.accessKey(), status},
      log, reconf, events, dashboard::ConfigurePeers{*this, *this, *this, *this, *this, *this}};

  ConfigureFixture() {
    log.follow(cmd);
    // What the client prints is gathered in `out`, where tests search for its messages.
    log.sink = [this](int, std::string_view s) { out += s; };
    // An exit asked for by the code under test does nothing here, as it would otherwise end the
    // whole test run. Code after such a call therefore goes on.
    process.exitFn = [](int) {};
    process.executablePath = "/opt/qv/QuorvaneLocal";
    cmd.cmdLineArray = {"/opt/qv/QuorvaneLocal"};
    env.loadEnv(repeaterConfig, identity);
  }

  AccessKey acceptedKey(const std::string& key) const override {
    return AccessKey(key, cmd.commandConfigs.tunnelIdentifier.value_or("")).withAccepted(true);
  }
  // The status moves to reconnecting at once but neither callback runs. A test calls `first` of
  // the kept pair for success or `second` for failure.
  void reconnect(std::function<void()> success, KavrelHelpers::Failure failure) override {
    status.reconnecting();
    reconnects.emplace_back(std::move(success), std::move(failure));
  }
  void setUpProxy(const ProxyRecord& record, const std::string&, std::function<void(ProxySetupResult)> done) override {
    if (proxySetUpAnswers) {
      // The set-up is answered here, so a null callback is kept in its place: the record can be
      // looked at, but the callback must not be called.
      proxySetUps.emplace_back(record, nullptr);
      done(ProxySetupResult{});
    } else {
      proxySetUps.emplace_back(record, std::move(done));
    }
  }
  void printPacFailure(const std::string&) override {}
  std::error_code logIntoFile(const std::string& path) override {
    // The path is noted before the result is known, so `logFiles` also holds files that failed to
    // open.
    logFiles.push_back(path);
    if (!logFileError) {
      cmd.isLoggingToFile = true;
      log.isLoggingToFile = true;
    }
    return logFileError;
  }
  void restoreConsoleOutput() override { ++consoleRestores; }
  // Closing is finished at once, before the call returns, so whatever waits for it goes on within
  // the same request.
  void closeFolderServer(std::function<void()> closed) override {
    ++folderCloses;
    closed();
  }
  int serveFolder(const std::string& folder) override {
    foldersServed.push_back(folder);
    return 45692;
  }
  void sendEvent(nlohmann::ordered_json event) override { serviceEvents.push_back(std::move(event)); }
  // Files that the routes put in the home directory land in the temporary one, and a test can
  // check that none was written.
  std::string homeDirectory() const override { return home.path; }

  std::optional<dashboard::RouteAnswer> request(const std::string& method, nlohmann::json body = nullptr,
                                                std::map<std::string, std::string> query = {}) {
    // `answers` keeps earlier answers too, so the count from before the call tells whether this
    // request was answered. Without it a held request would hand back the previous answer.
    const size_t before = answers.size();
    dashboard::RouteRequest r{method, "/configure", std::move(query), std::move(body)};
    // The callback may run long after this function has returned, so it stores into the fixture
    // and not into a local. The fixture has to outlive the callbacks that it holds.
    routes.handle(r, [this](dashboard::RouteAnswer a) { answers.push_back(std::move(a)); });
    if (answers.size() == before) return std::nullopt;
    return answers.back();
  }
  // Every answer given, also those given after the request returned.
  std::vector<dashboard::RouteAnswer> answers;
  std::optional<dashboard::RouteAnswer> post(nlohmann::json body) { return request("POST", std::move(body)); }
};

}  // namespace qv::test
