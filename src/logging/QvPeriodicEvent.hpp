#pragma once
// A reporter that posts one tunnel event at its start (the "start"
// occurrence, unless told not to) and then one every interval (the
// "intermediate" occurrences), each with a fresh payload.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/Interval.hpp"

namespace qv {

class TunnelEvents;

class QvPeriodicEvent {
 public:
  using PayloadFunction = std::function<nlohmann::ordered_json()>;
  static constexpr const char* DEFAULT_EVENT_NAME = "binary_startup";

  // An empty payload function is refused (std::invalid_argument, "Please
  // Enter a valid callback Function").
  QvPeriodicEvent(boost::asio::io_context& io, TunnelEvents& events, std::string eventName,
                  std::chrono::milliseconds interval, PayloadFunction payload, bool sendInit = true);
  ~QvPeriodicEvent();
  QvPeriodicEvent(const QvPeriodicEvent&) = delete;
  QvPeriodicEvent& operator=(const QvPeriodicEvent&) = delete;

  // Sends the "start" occurrence (unless `sendInit` is false) and starts the
  // timer: the first "intermediate" one interval later.
  void init();
  // Stops the timer.
  void kill();

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void post(const char* occurrence);

  boost::asio::io_context& io_;
  TunnelEvents& events_;
  std::string eventName_;
  std::chrono::milliseconds interval_;
  PayloadFunction payload_;
  bool sendInit_;
  QvUtils::IntervalRef timer_;
};

}  // namespace qv
