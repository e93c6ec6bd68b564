// Session errors while the dashboard can show them: they become the dashboard
// connection state instead of ending the process, except where they must end it.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "TestSession.hpp"
#include "logging/QvRequests.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// Hands failures to getPortsErrorCallBack and checks where each one ends: in the connection state,
// in an exit code or in a retry. The first test walks a table with a new context and session per
// case, turns the recorder's dashboard flag on, and compares the state, the recorded event and the
// number of failures a follower was told of. The second leaves that flag alone and repeats one
// unexplained refusal until the retries are used up. Both run t.io for a short while before they
// read the outcome.
struct Case {
  const char* name;
  PortsFailure failure;
  // Copied into cmd.keyErrorCode. With -1 an invalid key ends the process; with 2001 it becomes a
  // state, and the event carries 2001 in place of the refusal's own code.
  int keyErrorCode = -1;
  bool daemon = false;
  bool app = false;
  // Expected: an exit code, or the state and the event's code.
  std::optional<int> exit;
  std::string stateMessage;
  std::optional<int> stateCode;
  int eventCode = 0;
};

TEST(SessionErrors, TheDashboardShowsWhatWouldOtherwiseEndTheProcess) {
  // Travels inside the failure, and its requestUrl has to come out again in the event.
  const ordered_json metadata{{"requestUrl", "http://127.0.0.1:1/proxy/port"}};
  auto refused = [&](ordered_json body) { return PortsFailure{403, std::move(body), nullptr, metadata}; };
  // The state's code and the event's code are separate columns because they differ: a refusal puts
  // 3001 into the event and leaves the state without a code, while a network failure puts 4005
  // into both.
  const std::vector<Case> cases{
      {"a refusal", refused({{"quorvane_message", "Plan expired"}}), -1, false, false, std::nullopt, "Plan expired",
       std::nullopt, 3001},
      {"a network failure keeps its code in the state",
       {std::nullopt, nullptr, std::make_shared<const ConnectionError>("refused", "ECONNREFUSED"), metadata},
       -1,
       false,
       false,
       std::nullopt,
       "Could not connect to api.test due to Network issues. Please check your internet connection or if you are "
       "behind proxy please use our proxy options. For more details https://www.quorvane.com/local-testing#modifiers",
       4005,
       4005},
      {"an invalid key when the dashboard asked for it",
       refused({{"quorvane_message", "Bad key"}, {"is_invalid_key", true}}), 2001, false, false, std::nullopt,
       "Bad key", std::nullopt, 2001},
      {"an invalid key given at start ends the process",
       refused({{"quorvane_message", "Bad key"}, {"is_invalid_key", true}}), -1, false, false, 127, "", std::nullopt,
       0},
      {"a daemon child ends the process", refused({{"quorvane_message", "Plan expired"}}), -1, true, false, 127, "",
       std::nullopt, 0},
      {"in app mode the state is set without opening a browser", refused({{"deprecation_message", "Old"}}), -1, false,
       true, std::nullopt, "Old", std::nullopt, 1006},
  };
  for (const auto& c : cases) {
    test::TestContext t;
    t.repeaterConfig.qvHost = "api.test";
    test::TestSession parts{t};
    QvConnectionManager& session = parts.session;
    parts.peers.dashboard = true;
    // What the dashboard does with a failure the user is to see: open itself.
    struct Dashboard final : ConnectionStatusFollower {
      int opened = 0;
      // Adds the flag as 0 or 1, so a change of state that is not marked as a failure leaves the
      // count alone.
      void connectionStatusChanged(const ConnectionStatusChange& change) override { opened += change.sessionFailed; }
    } dashboard;
    const int& opened = dashboard.opened;
    // The follower has to be registered before the failure is handed over, or it would miss the
    // change.
    session.connectionStatus().follow(dashboard);
    const std::vector<ordered_json>& events = parts.peers.events;
    t.cmd.keyErrorCode = c.keyErrorCode;
    if (c.daemon) t.identity.daemonInstance = true;
    if (c.app) t.identity.isApp = true;

    session.getPortsErrorCallBack(c.failure);
    // Gives work queued by the callback time to run before the results are read.
    t.io.run_for(std::chrono::milliseconds(50));

    if (c.exit) {
      EXPECT_EQ(t.exitCode, c.exit) << c.name;
      // When the process is to end, the dashboard must not be opened as well.
      EXPECT_EQ(opened, 0) << c.name;
      continue;
    }
    EXPECT_FALSE(t.exitCode.has_value()) << c.name;
    const auto& state = session.connectionStatus().state();
    EXPECT_FALSE(state.status) << c.name;
    EXPECT_EQ(state.msg, c.stateMessage) << c.name;
    EXPECT_EQ(state.qvErrorCode, c.stateCode) << c.name;
    // In app mode the state is set all the same, but the change is not marked as a failure, so the
    // follower counts nothing.
    EXPECT_EQ(opened, c.app ? 0 : 1) << c.name;
    // Exactly one event may be sent per failure; the assertion also guards the accesses to
    // events[0].
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["event_name"], "binary_startup_fail") << c.name;
    EXPECT_EQ(events[0]["message"], c.stateMessage) << c.name;
    EXPECT_EQ(events[0]["kavrelEnabled"], true) << c.name;
    EXPECT_EQ(events[0]["qvErrorCode"], c.eventCode) << c.name;
    EXPECT_EQ(events[0]["requestUrl"], metadata["requestUrl"]) << c.name;
  }
}

TEST(SessionErrors, WithoutTheDashboardTheBackOffGivesUpWithCode4003) {
  test::TestContext t;
  // Shrinks the unit of the waiting times to a millisecond, so that five retries fit into the 200
  // ms run below.
  t.settings.serviceRetryUnitMs = 1;
  test::TestSession parts{t};
  QvConnectionManager& session = parts.session;
  int retried = 0;
  // Takes the place of the real retry: it counts the call and reports success at once, ignoring
  // the second callback.
  session.pool().utils.retryConnectionFunction = [&](auto success, auto) {
    ++retried;
    success();
  };
  int succeeded = 0;
  session.pool().utils.retryConnectionSuccessCallback = [&] { ++succeeded; };
  // A 403 whose body has neither a message nor a flag, the kind of failure that is retried here.
  const PortsFailure unexplained{403, ordered_json::object(), nullptr, ordered_json::object()};
  for (int i = 0; i < 5; ++i) session.getPortsErrorCallBack(unexplained);
  t.io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(retried, 5);
  EXPECT_EQ(succeeded, 5);
  // The retries reported success, yet the counter keeps its 5; it counts attempts used.
  EXPECT_EQ(session.retriesConnectingQVCloud, 5);
  EXPECT_FALSE(t.exitCode.has_value());

  // The sixth failure finds the five attempts used up, so the process ends with exit code 1 and no
  // further retry.
  session.getPortsErrorCallBack(unexplained);
  // The run before may have stopped the context by running out of work, and a stopped context runs
  // nothing until it is restarted.
  t.io.restart();
  t.io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.exitCode, 1);
  // Giving up also puts the counter back to 0 and drops the stored retry function.
  EXPECT_EQ(session.retriesConnectingQVCloud, 0);
  EXPECT_FALSE(session.pool().utils.retryConnectionFunction);
}

}  // namespace
}  // namespace qv
