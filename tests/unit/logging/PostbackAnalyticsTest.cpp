// The health report: its payload for the main worker and a fork, the
// resolution-time figures, the tunnel event around it, and the reporter's
// period.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "TestContext.hpp"
#include "logging/QvPeriodicEvent.hpp"
#include "logging/QvPostbackAnalytics.hpp"
#include "logging/QvRequests.hpp"
#include "logging/TunnelEvents.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// Feeds the report from fixed sources instead of live sockets and repeaters, so the payload can be
// compared as text. TestContext supplies the facts and services that the members below are built
// on.
class PostbackAnalyticsTest : public ::testing::Test, protected test::TestContext {
 protected:
  PostbackAnalyticsTest() {
    sessionFacts.ltiId = "lti-9";
    sessionFacts.userId = 77;
    sessionFacts.groupId = 5;
    identity.appVersion = 8.9;
    auto& s = analytics.sources;
    s.activeForksCount = [] { return 2; };
    s.localSockets = [] { return LocalSocketCounts{4, 1, 3, 1000, 2000}; };
    // Returns a reference to the fixture's own record, so a later setTimes changes what the next
    // payload reports.
    s.resolutionTimes = [this]() -> const ResolutionTimes& { return times; };
    setTimes({30, 10, 20});
    s.repeaterCount = [] { return 2; };
    s.repeatersHealth = [] { return ordered_json{{"r1", {{"disconnects", 2}}}}; };
  }

  // ordered_json iterates in insertion order, so comparing this list checks the order of the
  // fields as well as their names.
  static std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  // Declared in order of need: events takes requests, and analytics takes events.
  QvRequests requests{io, ProcessRecords::analytics, cmd.commandConfigs, log};
  TunnelEvents events{requests, settings, log};
  QvPostbackAnalytics analytics{io, {identity, sessionFacts, env}, events};
  void setTimes(const std::vector<int64_t>& list) {
    times = {};
    for (int64_t t : list) times.add(t);
  }

  ResolutionTimes times;
};

TEST_F(PostbackAnalyticsTest, ThePayloadOfTheMainWorkerAndOfAFork) {
  ordered_json p = analytics.localTunnelEventPayload();
  EXPECT_EQ(keys(p), (std::vector<std::string>{
                         "memoryUsage", "activeForksCount", "cpuUsage", "successfullyResolvedSocketCount",
                         "failedSocketCount", "activeSocketCount", "isFork", "connectedRepeatersCount",
                         "binaryDataTransfer", "resolutionTimePerSocket", "repeatersHealthConnection", "isApp", "ltiId",
                         "systemParams", "appVersion", "semanticBinaryVersion", "userId", "groupId"}));
  EXPECT_EQ(keys(p["memoryUsage"]), (std::vector<std::string>{"rss", "heapTotal", "heapUsed", "external"}));
  EXPECT_GT(p["memoryUsage"]["rss"].get<uint64_t>(), 0u);
  // Memory figures and system details differ between machines, so they are checked apart and
  // removed before the exact comparison.
  p.erase("memoryUsage");
  EXPECT_EQ(keys(p["systemParams"]), (std::vector<std::string>{"type", "platform", "arch", "release"}));
  p.erase("systemParams");
  // Parsing and dumping again removes the layout of the literal but keeps its key order. The
  // average of 30, 10 and 20 must be held as an integer, since a floating-point 20 would dump as
  // 20.0.
  EXPECT_EQ(p.dump(), ordered_json::parse(R"({
      "activeForksCount": 2, "cpuUsage": null, "successfullyResolvedSocketCount": 4, "failedSocketCount": 1,
      "activeSocketCount": 3, "isFork": false, "connectedRepeatersCount": 2,
      "binaryDataTransfer": {"totalUpstream": 1000, "totalDownstream": 2000},
      "resolutionTimePerSocket": {"max": 30, "min": 10, "avg": 20, "p50": 20, "p90": 30},
      "repeatersHealthConnection": {"r1": {"disconnects": 2}}, "isApp": false, "ltiId": "lti-9",
      "appVersion": 8.9, "semanticBinaryVersion": "8.9.3", "userId": 77, "groupId": 5})")
                          .dump());

  identity.isMainProcess = false;
  identity.isApp = true;
  // With two values the average is 1.5. The 50th percentile is rank ceil(0.5 * 2) = 1, so 1, and
  // the 90th is rank ceil(0.9 * 2) = 2, so 2.
  setTimes({1, 2});
  ordered_json fork = analytics.localTunnelEventPayload();
  EXPECT_FALSE(fork.contains("activeForksCount"));
  EXPECT_EQ(fork["isFork"], true);
  EXPECT_EQ(fork["isApp"], true);
  EXPECT_EQ(fork["resolutionTimePerSocket"].dump(), R"({"max":2,"min":1,"avg":1.5,"p50":1,"p90":2})");

  // Without samples the five keys remain and hold null, not 0.
  setTimes({});
  EXPECT_EQ(analytics.localTunnelEventPayload()["resolutionTimePerSocket"].dump(),
            R"({"max":null,"min":null,"avg":null,"p50":null,"p90":null})");
}

// The results match the nearest rank in the sorted list: 90 percent of three values is rank
// ceil(2.7) = 3, giving 30, and 1 percent of four is rank ceil(0.04) = 1, giving 1. Zero percent
// is the exception, and an empty list gives no value.
TEST_F(PostbackAnalyticsTest, Percentiles) {
  struct Case {
    double percent;
    std::vector<int64_t> list;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {30, 10, 20}, 30},  // the first element as the list stands
      {100, {30, 10, 20}, 30}, {50, {30, 10, 20}, 20}, {90, {30, 10, 20}, 30},
      {50, {4, 1, 3, 2}, 2},   {1, {4, 1, 3, 2}, 1},   {50, {}, std::nullopt},
  };
  for (auto c : cases) EXPECT_EQ(QvPostbackAnalytics::getPercentile(c.percent, c.list), c.expected) << c.percent;
}

TEST_F(PostbackAnalyticsTest, TheTunnelEventAroundAPayload) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // Product, event type and event name appear both inside data and at the top level. The moment
  // passed in is the recorded start time itself, which makes startUpTime 0.
  const ordered_json e =
      buildTunnelEvent("POSTBACK_STARTUP_TIME", analytics.startupTimePayload(identity.startTime), at);
  EXPECT_EQ(e.dump(), ordered_json::parse(R"({
      "data": {"local_tunnel_info_id": "lti-9", "event_type": "local_tunnel_events",
               "event_name": "POSTBACK_STARTUP_TIME", "timestamp": "2023-11-14T22:13:20.123Z",
               "event_json": {"startUpTime": 0, "ltiId": "lti-9", "userId": 77, "groupId": 5},
               "event_source": "binary", "product": "local", "team": "local"},
      "product": "local", "event_type": "local_tunnel_events", "event_name": "POSTBACK_STARTUP_TIME"})")
                          .dump());
}

TEST_F(PostbackAnalyticsTest, TheReporterRunsAtTheGivenPeriodAndIsReplaced) {
  EXPECT_THROW(
      {
        try {
          // A null callback is refused in the constructor. The inner handler checks the message
          // and rethrows, because EXPECT_THROW checks only the type and needs the exception to
          // reach it.
          QvPeriodicEvent refused(io, events, "x", std::chrono::seconds(1), nullptr, false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Please Enter a valid callback Function");
          throw;
        }
      },
      std::invalid_argument);

  // A period of 0 selects 300 seconds. Other values are seconds and may be fractions, so 0.25
  // gives 250 ms. A later call takes effect although a reporter already exists.
  analytics.startPostbackAnalytics(0, false);
  ASSERT_NE(analytics.reporter(), nullptr);
  EXPECT_EQ(analytics.reporter()->interval(), std::chrono::seconds(300));
  analytics.startPostbackAnalytics(60, false);
  EXPECT_EQ(analytics.reporter()->interval(), std::chrono::seconds(60));
  analytics.startPostbackAnalytics(0.25, false);
  EXPECT_EQ(analytics.reporter()->interval(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace qv
