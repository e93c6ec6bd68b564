/*
 * Wraps a payload in the tunnel event record and posts it to the event host. The record is built
 * when the push is made, so its timestamp is the time of the push and not of the answer. The
 * outcome only reaches the debug log, and the caller learns that the post ended but not how.
 */
#include "logging/TunnelEvents.hpp"

#include "logging/IsoTime.hpp"
#include "logging/QvLogger.hpp"
#include "logging/QvRequests.hpp"
#include "logging/ServiceAddress.hpp"

namespace qv {

namespace {

constexpr const char* TUNNEL_EVENT_TYPE = "local_tunnel_events";

}  // namespace

nlohmann::ordered_json buildTunnelEvent(const std::string& eventName, const nlohmann::ordered_json& payload,
                                        std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json data;
  // The lookup by key is made only on an object; with any other payload, or without the key, the
  // id field is left out.
  auto lti = payload.is_object() ? payload.find("ltiId") : payload.end();
  if (payload.is_object() && lti != payload.end()) data["local_tunnel_info_id"] = *lti;
  data["event_type"] = TUNNEL_EVENT_TYPE;
  data["event_name"] = eventName;
  data["timestamp"] = isoTimestamp(now);
  data["event_json"] = payload;
  data["event_source"] = "binary";
  data["product"] = "local";
  data["team"] = "local";
  nlohmann::ordered_json event;
  event["data"] = std::move(data);
  event["product"] = "local";
  event["event_type"] = TUNNEL_EVENT_TYPE;
  event["event_name"] = eventName;
  return event;
}

TunnelEvents::TunnelEvents(QvRequests& requests, const Settings& settings, QvLogger& log)
    : requests_(requests), settings_(settings), log_(log) {}

void TunnelEvents::pushToTavix(const std::string& eventName, const nlohmann::ordered_json& payload,
                               std::function<void()> done) {
  requests_.sendRequestWithVanillaFallback(
      true, eventPostOptions(settings_.eventHost, postTimeout), buildTunnelEvent(eventName, payload, clock()),
      [this, eventName, done = std::move(done)](AnswerOutcome outcome) {
        if (!outcome.ok()) {
          // The error is read only on this branch, since a successful outcome holds none.
          log_.debug("Event " + eventName + " not sent:", outcome.error->message());
        } else if (outcome.value->statusCode == 404) {
          log_.debug("Event " + eventName + " answered with status 404");
        }
        if (done) done();
      });
}

}  // namespace qv
