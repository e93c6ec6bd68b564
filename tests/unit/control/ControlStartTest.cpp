// Starting the control interface: what the start sequence is handed and
// when, the self-check of the HTTP port, app mode, and the report when a
// port is taken.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "../support/ControlRecorder.hpp"
#include "../support/TestHttpServer.hpp"
#include "control/ControlApi.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Starts a ControlApi on a test context, with recorders in place of the parts it works with. Those
// recorders and the continuation given to startControlAPI write into one list, calls, so a test
// can check what happened and in which order. Little happens until a test runs the io context, so
// each test starts the interface, runs the loop until the awaited entries are there, then often a
// little longer to catch unwanted ones.
struct Start {
  test::TestContext t;
  test::ControlRecorder peers;
  // This and calls are references into peers, which therefore has to be declared before them.
  std::optional<platform::PortOwner>& owner = peers.owner;
  std::vector<std::string>& calls = peers.calls;
  SessionKey keys;
  ConnectionStatus status;
  // Declared after the objects it is given, so it is built when they exist and destroyed before
  // them.
  ControlApi api{
      t.io,
      options(),
      {t.identity, t.switches, t.analytics, t.sessionFacts, t.repeaterConfig, t.cmd, t.env, t.settings, keys, status},
      peers.peers(),
      t.log,
      t.fatal,
      t.catalogue};
  int continued = 0;

  static ControlOptions options() {
    ControlOptions o;
    // Ports of the system's choosing; no HTTPS identity.
    o.httpPort = 0;
    o.httpsPort = 0;
    // Shorter than the extra 120 and 150 ms the tests run the loop, so a ping that should not come
    // would still be seen.
    o.pingDelay = 50ms;
    return o;
  }

  void start() {
    api.startControlAPI([this](ControlApi::ReadyCallback ready) {
      // Counted and recorded before ready() runs, so whatever ready() sets off comes later in the
      // list.
      ++continued;
      calls.push_back("continue");
      ready();
    });
  }

  bool printed(const std::string& text) const {
    for (const auto& line : t.texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(ControlStart, TheStartGoesOnOnceTheServersListenAndTheHttpPortChecksItselfOnce) {
  Start s;
  s.start();
  // The loop has not run yet, so the continuation must not be called from within startControlAPI
  // here.
  EXPECT_EQ(s.continued, 0) << "not before the servers listen";
  ASSERT_TRUE(test::runUntil(s.t.io, [&] { return s.calls.size() >= 2; }));
  // Both entries are in; the extra time would reveal a second ping.
  s.t.io.run_for(150ms);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"continue", "ping"}));
  EXPECT_TRUE(s.api.httpListening());
  EXPECT_FALSE(s.api.httpsListening());
  EXPECT_TRUE(s.printed("The HTTPS control port 0 is not opened: no certificate and key are configured"));
  // The ready callback the start sequence was handed.
  EXPECT_TRUE(s.keys.accessKey().accepted());
  EXPECT_TRUE(s.printed("Started the Quorvane Binary server on 0, PID: 4242"));

  s.api.releasePorts();
  EXPECT_FALSE(s.api.httpListening());
}

TEST(ControlStart, IdentifierOnlyModeGoesOnAtOnceWithoutServers) {
  Start s;
  s.t.identity.onlyGantrel = true;
  s.start();
  // Checked before the loop runs: in this mode the continuation is called within startControlAPI
  // itself.
  EXPECT_EQ(s.continued, 1);
  s.t.io.run_for(120ms);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"continue"}));
  EXPECT_FALSE(s.api.httpListening());
}

TEST(ControlStart, AppModeStartsTheDashboardAndTellsTheInstallerInsteadOfGoingOn) {
  Start s;
  s.t.identity.isApp = true;
  s.start();
  ASSERT_TRUE(test::runUntil(s.t.io, [&] { return s.calls.size() >= 2; }));
  EXPECT_EQ(s.calls[0], "dashboard");
  EXPECT_EQ(s.calls[1], "Success: App Setup Successful, Local is Running! Start pellam session from Firefox!");
  s.t.io.run_for(120ms);
  EXPECT_EQ(s.continued, 0);
}

TEST(ControlStart, ATakenPortEndsTheProcessWithTheClashReport) {
  Start s;
  // No port is really taken here; the recorder just names this process as the owner.
  s.owner = platform::PortOwner{321, "nginx"};
  std::vector<nlohmann::ordered_json> reports;
  s.t.fatal.reportFailure = [&](const nlohmann::ordered_json& payload, std::function<void()> done) {
    // Stored before done() is called, so the report is kept whatever follows from done().
    reports.push_back(payload);
    done();
  };
  s.start();
  ASSERT_TRUE(test::runUntil(s.t.io, [&] { return s.t.exitCode.has_value(); }));
  EXPECT_EQ(s.t.exitCode, 126);
  EXPECT_EQ(s.continued, 0);
  EXPECT_FALSE(s.api.httpListening());
  // The lookup of the clash is the sole entry: neither the continuation nor the ping came.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"clash?"}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["qvErrorCode"], 1001);
  EXPECT_TRUE(s.printed("Necessary ports to start Quorvane Binary were occupied by PID: 321"));
}

}  // namespace
}  // namespace qv
