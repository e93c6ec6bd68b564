// The session helpers shared by the control interface and the dashboard:
// starting a session for a key that arrives at run time, replacing it, and
// storing such a key.

#include "session/KavrelHelpers.hpp"

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "../support/StartupRecorder.hpp"
#include "../support/TestHttpServer.hpp"
#include "TestSession.hpp"
#include "config/ArgumentProcessor.hpp"
#include "logging/QvRequests.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// An allocation that names no repeater: applying it opens nothing.
const char* EMPTY_ALLOCATION = R"({"port":[1],"tunnelHostServers":[],"backupRepeaters":[]})";

// Joins the helpers to a local HTTP service and to recorders, so that a test can script the
// replies and read back the requests and the session's steps. A test sets `answer` before it
// starts anything, because the service calls it for every request and an empty function would
// throw. Starts finish on the event loop of `t`, so runUntil has to drive it before results are
// checked. Tests push their own callbacks into `calls` too, which puts them in one order with the
// recorded steps.
struct Helpers {
  test::TestContext t;
  std::function<test::Reply(const test::Request&)> answer;
  test::TestHttpServer service{t.io, [this](const test::Request& r) { return answer(r); }};
  // Members are built in the order they are declared, so this stays after `t` and ahead of the
  // references into it and of `args` and `helpers`, which use those references.
  test::TestSession parts{t};
  SessionKey& keys = parts.keys;
  QvConnectionManager& session = parts.session;
  test::SessionRecorder& peers = parts.peers;
  test::StartupRecorder steps;
  ArgumentProcessor args{t.ctx, keys, steps.steps(), steps};
  KavrelHelpers helpers{{t.identity, keys}, session, args.appCompat(), peers, peers};
  std::vector<std::string>& calls = peers.calls;

  Helpers() {
    t.env.loadEnv(t.repeaterConfig, t.identity);
    // The port is known only once the service exists. Setting the host after loadEnv makes the
    // local service the final value, whatever was loaded.
    t.repeaterConfig.qvHost = "127.0.0.1:" + std::to_string(service.port());
    peers.dashboard = true;
  }

  // Runs the loop until `done` holds (at most two seconds).
  void runUntil(const std::function<bool()>& done) {
    // 200 turns of 10 ms make the two seconds. Running out of time is not reported, so callers
    // check their condition again afterwards.
    for (int i = 0; i < 200 && !done(); ++i) t.io.run_for(std::chrono::milliseconds(10));
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Without a '?' find gives npos, and substr then keeps the whole target.
    for (const auto& r : service.requests()) out.emplace_back(r.target().substr(0, r.target().find('?')));
    return out;
  }
};

TEST(KavrelHelpers, AStartAsksForForksOutsideAppModeThenForTheAllocation) {
  for (bool app : {false, true}) {
    Helpers h;
    if (app) h.t.identity.isApp = true;
    h.answer = [](const test::Request& r) {
      if (r.target().starts_with("/proxy/get_forks")) return test::answer(200, R"({"forks":1})");
      return test::answer(200, EMPTY_ALLOCATION);
    };
    bool succeeded = false;
    h.helpers.startBinaryWithProxyPort(
        [&] {
          succeeded = true;
          h.calls.push_back("success");
          // The state is connected when the caller hears of it.
          EXPECT_TRUE(h.helpers.checkConnected());
        },
        [&](const std::optional<SessionStartFailure>&) { ADD_FAILURE() << "failed"; });
    h.runUntil([&] { return succeeded; });
    ASSERT_TRUE(succeeded) << app;
    if (app) {
      EXPECT_EQ(h.paths(), std::vector<std::string>{"/proxy/port"});
    } else {
      EXPECT_EQ(h.paths(), (std::vector<std::string>{"/proxy/get_forks", "/proxy/port"}));
    }
    // "poll" is recorded before the caller's success callback runs.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"poll", "success"}));
    EXPECT_EQ(h.session.connectionStatus().toJson().dump(), R"({"status":true})");
  }
}

TEST(KavrelHelpers, AFailedStartRunsTheSessionsHandlingFirstAndPassesTheAnswerOnlyWhenAsked) {
  for (bool pass : {false, true}) {
    for (const char* refused : {"/proxy/get_forks", "/proxy/port"}) {
      Helpers h;
      h.answer = [refused](const test::Request& r) {
        // The refused path is tested first, so with "/proxy/port" the forks request still gets its
        // 200 and the start fails one step later.
        if (r.target().starts_with(refused)) return test::answer(403, R"({"quorvane_message":"Plan expired"})");
        if (r.target().starts_with("/proxy/get_forks")) return test::answer(200, R"({"forks":1})");
        return test::answer(200, EMPTY_ALLOCATION);
      };
      // The outer optional tells whether the callback ran, the inner one is what it received.
      // Without `pass` the result is therefore a set value that holds an empty one.
      std::optional<std::optional<SessionStartFailure>> got;
      std::string stateAtFailure;
      h.helpers.startBinaryWithProxyPort([&] { ADD_FAILURE() << "succeeded"; },
                                         [&](const std::optional<SessionStartFailure>& f) {
                                           got = f;
                                           // Read inside the callback: the message is already
                                           // there, which shows that the session handled the
                                           // failure before the caller heard of it.
                                           stateAtFailure = h.session.connectionStatus().state().msg.value_or("");
                                         },
                                         pass);
      h.runUntil([&] { return got.has_value(); });
      ASSERT_TRUE(got.has_value()) << refused;
      EXPECT_EQ(stateAtFailure, "Plan expired") << refused;
      // A refused start must not end the process.
      EXPECT_FALSE(h.t.exitCode.has_value());
      if (!pass) {
        EXPECT_FALSE(got->has_value());
        continue;
      }
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->status, 403);
      EXPECT_EQ((*got)->body["quorvane_message"], "Plan expired");
    }
  }
}

TEST(KavrelHelpers, AReconnectEndsTheForksAndClosesTheConnectionsBeforeTheNewAllocationArrives) {
  Helpers h;
  h.t.identity.isApp = true;
  // Begins with an allocation already applied, so the "connecting" read below can only come from
  // the reconnect.
  h.session.connectionStatus().allocationApplied();
  h.answer = [](const test::Request&) { return test::answer(200, EMPTY_ALLOCATION); };
  h.helpers.reconnect([&] { h.calls.push_back("success"); }, nullptr);
  // The loop has not run since the call, so this state is set before reconnect returns.
  EXPECT_EQ(h.session.connectionStatus().state().msg, std::optional<std::string>("connecting"));
  h.runUntil([&] { return h.calls.size() == 4; });
  // Both teardown steps come before "poll". App mode skips the request for forks, yet killForks is
  // still called.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"killForks", "disconnect", "poll", "success"}));
}

TEST(KavrelHelpers, AKeyTakenAtRunTimeCarriesTheIdentifierInUse) {
  struct Case {
    std::optional<std::string> localIdentifier;
    std::optional<std::string> appIdentifier;
    std::string stored;
  };
  // With both identifiers set, "office" wins over the app's. When the two are equal, the
  // identifier is added once, not twice.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "abc"},
      {"office", std::nullopt, "abc-office"},
      {"office", "nativeapp:m1", "abc-office"},
      {"nativeapp:m1", "nativeapp:m1", "abc-nativeapp:m1"},
  };
  for (const auto& c : cases) {
    Helpers h;
    h.t.cmd.commandConfigs.tunnelIdentifier = c.localIdentifier;
    h.t.identity.appIdentifier = c.appIdentifier;
    h.helpers.setKey("  abc \t");
    // One value: the trimmed key, and the credential with the identifier behind it.
    EXPECT_EQ(h.keys.accessKey().credential(), c.stored);
    EXPECT_EQ(h.keys.accessKey().key(), "abc");
    EXPECT_TRUE(h.keys.accessKey().accepted());
  }
}

}  // namespace
}  // namespace qv
