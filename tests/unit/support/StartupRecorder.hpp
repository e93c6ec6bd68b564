#pragma once
// What the argument processing calls after the flags, recorded in `calls`
// in order ("checks", "notices", "ca", "diagnostics", "routing"), each
// going on at once; and the app rules' dashboard events in `dashboardEvents`.
// With `checks` set, the checks step is that one instead.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/AppCompatibility.hpp"
#include "config/StartupSteps.hpp"

namespace qv::test {

struct StartupRecorder : StartupCheckStep, StartupProxyStep, StartupDiagnosticsStep, AppDashboardEvents {
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> dashboardEvents;
  StartupCheckStep* checks = nullptr;

  StartupSteps steps() { return {*this, *this, *this}; }

  void validateAndPostProcess(std::function<void()> next) override {
    if (checks) return checks->validateAndPostProcess(std::move(next));
    calls.push_back("checks");
    next();
  }
  void printProxyDiscoveryNotices() override { calls.push_back("notices"); }
  void addSystemCertificates() override { calls.push_back("ca"); }
  void installProxyRouting(std::function<void()> done) override {
    calls.push_back("routing");
    done();
  }
  void runDiagnostics(std::function<void()> done) override {
    calls.push_back("diagnostics");
    done();
  }
  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override {
    dashboardEvents.emplace_back(std::move(name), std::move(data));
  }
};

}  // namespace qv::test
