#pragma once
// The dashboard's events to the service's event service: a record of their
// own ("KAVREL_" and the name, the product, the run's identity), posted as
// it is, credentials masked.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/DashboardRoutes.hpp"
#include "logging/EventSecrets.hpp"
#include "logging/QvEvents.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"

namespace qv::dashboard {

inline constexpr const char* DASHBOARD_EVENT_PREFIX = "KAVREL_";

// What every dashboard event says about the run.
struct DashboardEventFacts {
  nlohmann::ordered_json userId = 0;
  nlohmann::ordered_json groupId = 0;
  bool isApp = false;
  std::optional<std::string> nativeAppVersion;
  std::string binaryVersion;
  std::string platform;
  nlohmann::ordered_json ltiId;
  std::optional<std::string> identifier;
  std::string authenticationSource;
};

// The record posted for the event `name` (without its prefix) with the
// caller's `data`; the common members are written into `data`, except that
// the caller's own `authenticationSource` stays.
nlohmann::ordered_json buildDashboardEvent(const std::string& name, nlohmann::ordered_json data,
                                           const DashboardEventFacts& facts);

struct DashboardEventRecords {
  const RunIdentity& identity;
  const AnalyticsTags& analytics;
  const SessionFacts& facts;
  const QvEnvironment& env;
  const CommandLineProcessor& cmd;
};

class DashboardEventSender final : public DashboardEvents {
 public:
  DashboardEventSender(DashboardEventRecords records, QvEvents& events, const EventSecrets& secrets);

  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override;
  // The same, calling `done` once the post has answered or failed.
  void send(std::string name, nlohmann::ordered_json data, std::function<void()> done);

  DashboardEventFacts facts() const;
  std::vector<std::string> secrets() const { return secrets_.secrets(); }

 private:
  DashboardEventRecords r_;
  QvEvents& events_;
  const EventSecrets& secrets_;
};

}  // namespace qv::dashboard
