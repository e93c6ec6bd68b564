/*
 * Posts a tunnel event once at the start and then on a repeating timer, asking the payload
 * function anew for each post. The timer's callback holds a bare this, so the destructor stops the
 * timer; init() does the same before it sets a new one.
 */
#include "logging/QvPeriodicEvent.hpp"

#include <stdexcept>

#include "logging/TunnelEvents.hpp"

namespace qv {

QvPeriodicEvent::QvPeriodicEvent(boost::asio::io_context& io, TunnelEvents& events, std::string eventName,
                                 std::chrono::milliseconds interval, PayloadFunction payload, bool sendInit)
    : io_(io),
      events_(events),
      eventName_(eventName.empty() ? DEFAULT_EVENT_NAME : std::move(eventName)),
      interval_(interval),
      payload_(std::move(payload)),
      sendInit_(sendInit) {
  if (!payload_) throw std::invalid_argument("Please Enter a valid callback Function");
}

QvPeriodicEvent::~QvPeriodicEvent() { kill(); }

void QvPeriodicEvent::init() {
  if (sendInit_) post("start");
  kill();
  timer_ = QvUtils::setInterval(
      io_.get_executor(),
      [this](std::function<void()> done) {
        post("intermediate");
        done();
      },
      interval_);
}

void QvPeriodicEvent::kill() {
  QvUtils::clearInterval(timer_);
  timer_.reset();
}

void QvPeriodicEvent::post(const char* occurrence) {
  nlohmann::ordered_json payload = payload_();
  // A keyed write on an array or a plain value throws, so anything but an object is swapped for an
  // empty one.
  if (!payload.is_object()) payload = nlohmann::ordered_json::object();
  payload["occurrence"] = occurrence;
  events_.pushToTavix(eventName_, payload);
}

}  // namespace qv
