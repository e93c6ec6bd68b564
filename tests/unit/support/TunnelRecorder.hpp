#pragma once
// What the repeater pool calls outside the tunnel, counted or kept: the
// session's calls, the events and log records, the URL-fetch answers. The
// pool connects directly, as no process route is installed.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tunnel/TunnelPeers.hpp"

namespace qv::test {

struct TunnelRecorder : TunnelSession, TunnelTelemetry, UrlFetchAnswers {
  int opens = 0;
  int disconnects = 0;
  int resets = 0;
  int allocations = 0;
  int gaveUp = 0;
  std::vector<std::string> closes;
  std::vector<nlohmann::ordered_json> events;
  std::vector<nlohmann::ordered_json> records;
  std::vector<nlohmann::ordered_json> urlFetches;

  TunnelPeers peers() { return {*this, directRepeaterRoutes(), *this, *this}; }

  void onRepeaterConnection() override { ++opens; }
  void onRepeaterDisconnection() override { ++disconnects; }
  void resetConnection() override { ++resets; }
  void requestAllocation() override { ++allocations; }
  void repeaterFailureHookFn() override { ++gaveUp; }
  void closedByRepeater(std::string message) override { closes.push_back(std::move(message)); }
  void pushToTavix(nlohmann::ordered_json event) override { events.push_back(std::move(event)); }
  void postLogsToMurlox(nlohmann::ordered_json record, std::string, std::string, bool) override {
    records.push_back(std::move(record));
  }
  void urlFetchAnswered(const nlohmann::ordered_json& answer) override { urlFetches.push_back(answer); }
};

}  // namespace qv::test
