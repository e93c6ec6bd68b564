/*
 * Builds the record of a dashboard event and posts it. Each send reads the run's facts afresh,
 * writes them over the caller's data, masks credentials in the finished record and hands it to the
 * event service; sendDashboardEvent takes the same path without a completion callback. The sender
 * holds references to the records, the event service and the secrets, so these must outlive it.
 */
#include "dashboard/DashboardEventSender.hpp"

#include "dashboard/DashboardSecrets.hpp"
#include "dashboard/OrderedCopy.hpp"
#include "platform/System.hpp"

namespace qv::dashboard {

nlohmann::ordered_json buildDashboardEvent(const std::string& name, nlohmann::ordered_json data,
                                           const DashboardEventFacts& facts) {
  // Data that is not an object is dropped, since writing by name into a list or text would throw.
  if (!data.is_object()) data = nlohmann::ordered_json::object();
  const std::string eventName = DASHBOARD_EVENT_PREFIX + name;
  const auto own = data.find("authenticationSource");
  // Copied before the writes below: an ordered_json object stores its members in a vector, so
  // adding one may invalidate the iterator. A null counts as not given.
  nlohmann::ordered_json source =
      own != data.end() && !own->is_null() ? *own : nlohmann::ordered_json(facts.authenticationSource);
  data["product"] = "local";
  data["team"] = "local";
  data["event_name"] = eventName;
  data["userId"] = facts.userId.is_null() ? nlohmann::ordered_json(0) : facts.userId;
  data["groupId"] = facts.groupId.is_null() ? nlohmann::ordered_json(0) : facts.groupId;
  data["isApp"] = facts.isApp;
  if (facts.nativeAppVersion) data["nativeAppVersion"] = *facts.nativeAppVersion;
  data["binaryVersion"] = facts.binaryVersion;
  data["platform"] = facts.platform;
  data["ltiId"] = facts.ltiId;
  if (facts.identifier) data["identifier"] = *facts.identifier;
  data["authenticationSource"] = std::move(source);

  nlohmann::ordered_json event;
  event["data"] = std::move(data);
  event["product"] = "local";
  event["event_type"] = "web_events";
  event["event_name"] = eventName;
  return event;
}

DashboardEventSender::DashboardEventSender(DashboardEventRecords records, QvEvents& events, const EventSecrets& secrets)
    : r_(records), events_(events), secrets_(secrets) {}

DashboardEventFacts DashboardEventSender::facts() const {
  DashboardEventFacts f;
  if (r_.facts.userId) f.userId = orderedCopy(*r_.facts.userId);
  if (r_.facts.groupId) f.groupId = orderedCopy(*r_.facts.groupId);
  f.isApp = r_.identity.isApp.value_or(false);
  f.nativeAppVersion = r_.identity.installerVersion;
  f.binaryVersion = r_.identity.semanticBinaryVersion.value_or(r_.env.semanticBinaryVersion);
  f.platform = platform::platformName();
  f.ltiId = orderedCopy(r_.facts.ltiId);
  f.identifier = r_.identity.machineId;
  f.authenticationSource = r_.analytics.AUTHENTICATION_SOURCE;
  return f;
}

void DashboardEventSender::sendDashboardEvent(std::string name, nlohmann::ordered_json data) {
  send(std::move(name), std::move(data), {});
}

void DashboardEventSender::send(std::string name, nlohmann::ordered_json data, std::function<void()> done) {
  auto event = buildDashboardEvent(name, std::move(data), facts());
  // Masked after the merge, so the common members are covered too.
  maskRequestSecrets(event, secrets());
  events_.postEventRecord(event, DASHBOARD_EVENT_PREFIX + name, std::move(done));
}

}  // namespace qv::dashboard
