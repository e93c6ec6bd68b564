#pragma once
// What the session and its helpers call in the rest of the worker, recorded.
// By default there is no dashboard, no other instance, no diagnostics
// record, the worker is not stopping, and an update goes straight on with
// its continuation; a test changes the fields it needs.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/KavrelHelpers.hpp"
#include "session/SessionPeers.hpp"

namespace qv::test {

struct SessionRecorder : SessionUpdate,
                         SessionForks,
                         InstanceCount,
                         SessionRunner,
                         SessionDashboard,
                         SessionAnalytics,
                         LocalSocketClose,
                         DiagnosticsResults,
                         TunnelTelemetry,
                         UrlFetchAnswers,
                         KavrelForks,
                         KavrelRunner {
  bool dashboard = false;
  bool exiting = false;
  InstanceCounts instances;
  nlohmann::ordered_json diagnostics;
  // The helpers' calls in order: "killForks", "disconnect", "poll".
  std::vector<std::string> calls;
  int updates = 0;
  int minimum = 0;
  int complete = 0;
  int failures = 0;
  int socketCloses = 0;
  // The last count of forks to start.
  std::optional<int> forks;
  std::vector<std::pair<double, bool>> analytics;
  std::vector<nlohmann::ordered_json> events;
  std::vector<nlohmann::ordered_json> records;

  SessionPeers peers() { return {*this, *this, *this, *this, *this, *this, *this, *this, *this, *this}; }

  void selfUpdate(std::function<void()> continuation) override {
    ++updates;
    continuation();
  }
  void startForks(int forksCount) override { forks = forksCount; }
  InstanceCounts countInstances() const override { return instances; }
  void minimumConnectionEstablished() override { ++minimum; }
  void connectionComplete() override { ++complete; }
  void sessionFailed() override { ++failures; }
  bool stopping() const override { return exiting; }
  bool dashboardAvailable() const override { return dashboard; }
  void startPostbackAnalytics(double seconds, bool sendInit) override { analytics.emplace_back(seconds, sendInit); }
  void closeSockets() override { ++socketCloses; }
  const nlohmann::ordered_json& result() const override { return diagnostics; }
  void pushToTavix(nlohmann::ordered_json event) override { events.push_back(std::move(event)); }
  void postLogsToMurlox(nlohmann::ordered_json record, std::string, std::string, bool) override {
    records.push_back(std::move(record));
  }
  void urlFetchAnswered(const nlohmann::ordered_json&) override {}
  void killForks() override { calls.push_back("killForks"); }
  void disconnectConnections(std::function<void()> done) override {
    calls.push_back("disconnect");
    if (done) done();
  }
  void startConnectedPoll() override { calls.push_back("poll"); }
};

}  // namespace qv::test
