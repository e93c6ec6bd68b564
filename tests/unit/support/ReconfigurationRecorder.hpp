#pragma once
// What re-configuration calls in the layers above, recorded: the events it
// sends and the routing it resets. A PAC file compiles when it can be read,
// a proxy route installs at once and the diagnostics end at once, unless a
// test says otherwise.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/CommandReconfiguration.hpp"

namespace qv::test {

struct ReconfigurationRecorder : ReconfigurationHooks {
  using RouteDone = std::function<void(std::optional<std::string>)>;

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  bool routingReset = false;
  std::function<bool(const std::string& path)> compile;
  std::function<void(RouteDone done)> install;

  void resetRouting() override { routingReset = true; }
  bool compilePacFile(const std::string& path) override {
    if (compile) return compile(path);
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::ifstream(path).good();
  }
  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override {
    events.emplace_back(std::move(name), std::move(data));
  }
  void addSystemCA() override {}
  void runDiagnostics(Done done) override { done(); }
  void installProxyRouting(RouteDone done) override {
    if (install) return install(std::move(done));
    done(std::nullopt);
  }
};

}  // namespace qv::test
