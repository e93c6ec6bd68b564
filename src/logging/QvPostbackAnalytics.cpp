/*
 * Gathers counters, memory figures and identity into one JSON health payload, which a periodic
 * reporter posts; a start-up time payload is posted on request. The figures are pulled through the
 * callbacks in `sources` each time a payload is built, so they are as fresh as the post itself.
 * The reporter is owned here and calls back into this object.
 */
#include "logging/QvPostbackAnalytics.hpp"

#include <algorithm>
#include <cmath>

#include "logging/TunnelEvents.hpp"
#include "platform/HostInfo.hpp"
#include "platform/MemoryUsage.hpp"

namespace qv {

namespace {

using nlohmann::ordered_json;

ordered_json orNull(const std::optional<int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A number as a script runtime writes it: whole numbers without a fraction.
ordered_json numberJson(double v) {
  // Below 9.0e15 a double holds whole numbers exactly (the limit is 2^53, about 9.007e15) and the
  // cast cannot overflow. So 5.0 is written as 5, while 5.5, NaN and the infinities stay doubles.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

ordered_json resolutionFigures(const ResolutionTimes& times) {
  const ResolutionTimes::Figures f = times.figures();
  ordered_json r;
  r["max"] = orNull(f.max);
  r["min"] = orNull(f.min);
  r["avg"] = f.avg ? numberJson(*f.avg) : ordered_json(nullptr);
  r["p50"] = orNull(f.p50);
  r["p90"] = orNull(f.p90);
  return r;
}

ordered_json systemParams() {
  ordered_json all = platform::getSystemParams();
  // Stays null rather than {} when none of the keys below is present.
  ordered_json kept;
  // The machine's name stays out of the reports.
  for (const char* key : {"type", "platform", "arch", "release"})
    if (all.contains(key)) kept[key] = all[key];
  return kept;
}

}  // namespace

QvPostbackAnalytics::QvPostbackAnalytics(boost::asio::io_context& io, AnalyticsRecords records, TunnelEvents& events)
    : io_(io), r_(records), events_(events) {}

QvPostbackAnalytics::~QvPostbackAnalytics() = default;

std::optional<int64_t> QvPostbackAnalytics::getPercentile(double percent, std::span<int64_t> list) {
  if (list.empty()) return std::nullopt;
  if (percent == 0) return list.front();
  std::sort(list.begin(), list.end());
  // The nearest rank, counted from 0: for 10 values, 90 percent gives ceil(9) - 1 = 8, the ninth
  // smallest, and 50 percent gives index 4.
  const double at = std::ceil(static_cast<double>(list.size()) * percent / 100.0) - 1;
  // Clamped at both ends: a percent above 100 gives the last element and a negative one the first.
  const size_t index = at <= 0 ? 0 : std::min(list.size() - 1, static_cast<size_t>(at));
  return list[index];
}

void QvPostbackAnalytics::startPostbackAnalytics(double intervalSeconds, bool sendInit) {
  // Only an exact 0 selects the default; a negative interval passes through and becomes 1 ms
  // below.
  const double seconds = intervalSeconds != 0 ? intervalSeconds : POSTBACK_ANALYTICS_INTERVAL;
  // As a runtime timer does, a period below 1 ms is taken as 1 ms.
  const auto period = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  // The old timer is stopped before the new reporter is built, so the two never run side by side.
  if (reporter_) reporter_->kill();
  reporter_ = std::make_unique<QvPeriodicEvent>(
      io_, events_, POSTBACK_ANALYTICS_EVENT, period, [this] { return localTunnelEventPayload(); }, sendInit);
  reporter_->init();
}

ordered_json QvPostbackAnalytics::localTunnelEventPayload() {
  const auto memory = platform::memoryUsage();
  const LocalSocketCounts sockets = sources.localSockets ? sources.localSockets() : LocalSocketCounts{};
  // Static, because `times` binds a reference to it when no source is set.
  static const ResolutionTimes none;
  const ResolutionTimes& times = sources.resolutionTimes ? sources.resolutionTimes() : none;

  ordered_json p;
  p["memoryUsage"] = {{"rss", memory.rss},
                      {"heapTotal", memory.heapTotal},
                      {"heapUsed", memory.heapUsed},
                      {"external", memory.external}};
  const bool isFork = !r_.identity.isMainProcess;
  // The key is present only in the main process's report; a fork leaves it out rather than giving
  // 0.
  if (!isFork) p["activeForksCount"] = sources.activeForksCount ? sources.activeForksCount() : 0;
  p["cpuUsage"] = nullptr;
  p["successfullyResolvedSocketCount"] = sockets.resolved;
  p["failedSocketCount"] = sockets.failed;
  p["activeSocketCount"] = sockets.active;
  p["isFork"] = isFork;
  p["connectedRepeatersCount"] = sources.repeaterCount ? sources.repeaterCount() : 0;
  p["binaryDataTransfer"] = {{"totalUpstream", sockets.upstream}, {"totalDownstream", sockets.downstream}};
  p["resolutionTimePerSocket"] = resolutionFigures(times);
  p["repeatersHealthConnection"] = sources.repeatersHealth ? sources.repeatersHealth() : ordered_json::object();
  p["isApp"] = r_.identity.isApp.value_or(false);
  p["ltiId"] = r_.facts.ltiId;
  p["systemParams"] = systemParams();
  // A version in the run's identity takes precedence over the environment's; the semantic version
  // below follows the same rule.
  if (r_.identity.appVersion) {
    p["appVersion"] = numberJson(*r_.identity.appVersion);
  } else {
    p["appVersion"] = numberJson(r_.env.binaryVersion);
  }
  p["semanticBinaryVersion"] = r_.identity.semanticBinaryVersion.value_or(r_.env.semanticBinaryVersion);
  addIdentity(p);
  return p;
}

// The account's ids; a value the service never gave is left out.
void QvPostbackAnalytics::addIdentity(ordered_json& payload) const {
  if (r_.facts.userId) payload["userId"] = *r_.facts.userId;
  if (r_.facts.groupId) payload["groupId"] = *r_.facts.groupId;
}

ordered_json QvPostbackAnalytics::startupTimePayload(std::chrono::system_clock::time_point now) const {
  ordered_json p;
  // Taken from the system clock, so a clock set back since the start can make the figure negative.
  p["startUpTime"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - r_.identity.startTime).count();
  p["ltiId"] = r_.facts.ltiId;
  addIdentity(p);
  return p;
}

void QvPostbackAnalytics::postStartupTime(std::chrono::system_clock::time_point now) {
  events_.pushToTavix(POSTBACK_STARTUP_TIME_EVENT, startupTimePayload(now));
}

}  // namespace qv
