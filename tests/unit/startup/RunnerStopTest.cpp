// The worker's stops and the codes they end with.

#include <gtest/gtest.h>

#include <chrono>

#include "../logging/TestContext.hpp"
#include "platform/System.hpp"
#include "startup/QvRunner.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What one stop left behind. The code stays empty when the exit function was never called, and the
// separate count shows a stop that ended the process twice, which the code alone would hide.
struct StopRun {
  std::vector<std::string> steps;
  std::optional<int> exitCode;
  int exits = 0;
};

enum class Op { Disconnect, DisconnectTwice, WithoutExit, ConnectionsOnly };

// The runner's parts: the session records the stop's steps; the start's
// parts are not reached by a stop.
struct StopParts : StartupArguments,
                   DaemonPath,
                   InstanceStopper,
                   RunnerFolderServer,
                   RunnerControl,
                   RunnerDashboard,
                   RunnerSession,
                   RunnerProcess,
                   MainWorkerLink,
                   OwnConnectionCount {
  // Both references must outlive this object; runStop declares the test context and the run before
  // it for that reason.
  StopParts(boost::asio::io_context& io, StopRun& run, int pollsStillConnected)
      : io_(io), run_(run), stillConnected_(pollsStillConnected) {}
  // Filled in after construction, because the runner is built from peers() and so needs this
  // object first. It must be set before the loop runs, since the timer's handler dereferences it.
  QvRunner* runner = nullptr;
  // Mutable because isConnected() is const and still has to count its calls.
  mutable int polls = 0;

  RunnerPeers peers() { return {*this, *this, *this, *this, *this, *this, *this, *this, *this, *this}; }

  void closeTunnel() override { run_.steps.push_back("close"); }
  // Answers through a 20 ms timer on the loop instead of calling done at once, so there is a gap
  // in which the runner is still stopping. The handler captures the timer to keep it alive until
  // it fires.
  void sendDisconnectTunnel(std::function<void()> done) override {
    run_.steps.push_back("tell");
    // The service answers a little later; a stop arriving meanwhile changes nothing.
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, 20ms);
    timer->async_wait([this, timer, done](const boost::system::error_code&) {
      // Asks for a further stop in the middle of the first. The expected steps hold one "close"
      // and one "tell", so a runner that started over here would fail the case.
      if (runner->exiting) runner->disconnect();
      run_.steps.push_back("answered");
      done();
    });
  }
  // Says true for the first stillConnected_ calls and false from then on. With 3, the calls
  // numbered 0, 1 and 2 say true and the fourth says false, leaving polls at 4; with 0, the first
  // call already says false and polls is 1.
  bool isConnected() const override { return polls++ < stillConnected_; }

  void processArgs(std::function<void()>) override {}
  void run() override {}
  void findAndKill(ProcessQuery, std::vector<pid_t>, KillDone) override {}
  int serveFolder(const std::string&) override { return 0; }
  void startControlAPI(std::function<void(ReadyCallback)>) override {}
  void startDashboard() override {}
  bool dashboardAvailable() const override { return false; }
  void openDashboardInBrowser() override {}
  void getForks(std::function<void()>) override {}
  void getPortFromRails(std::function<void()>) override {}
  void initLogFile() override {}
  void pushToTavix(nlohmann::ordered_json) override {}
  void pacProxyFor(const std::string&, std::function<void(std::string)>) override {}
  void send(const nlohmann::json&) override {}
  bool countOwnConnection(const std::string&) override { return false; }

 private:
  boost::asio::io_context& io_;
  StopRun& run_;
  int stillConnected_;
};

StopRun runStop(Op op, bool notifyAndClose, int pollsStillConnected) {
  test::TestContext t;
  const AccessKey key;
  ConnectionStatus status;
  StopRun run;
  StopParts parts(t.io, run, pollsStillConnected);
  QvRunner runner(t.ctx, key, status, parts.peers());
  parts.runner = &runner;
  int& polls = parts.polls;
  // Set before the stop is requested and unset after the loop, so the next case does not inherit
  // it.
  if (notifyAndClose) platform::setEnv(EnvVars::NOTIFY_AND_CLOSE, "true");
  auto callback = [&] { run.steps.push_back("callback"); };
  switch (op) {
    case Op::Disconnect:
      runner.disconnect(callback);
      break;
    case Op::DisconnectTwice:
      runner.disconnect(callback);
      runner.disconnect(callback);
      break;
    case Op::WithoutExit:
      runner.disconnectWithoutExit(callback);
      break;
    case Op::ConnectionsOnly:
      runner.disconnectConnections(callback);
      break;
  }
  // Returns as soon as the loop has no work left or is stopped; the five seconds only bound a stop
  // that hangs.
  t.io.run_for(5s);
  platform::unsetEnv(EnvVars::NOTIFY_AND_CLOSE);
  run.exitCode = t.exitCode;
  run.exits = t.exits;
  // Added after the loop, so its place at the end says nothing about when the polls happened.
  // Without a poll nothing is added, so a case with no "polled" entry also requires that
  // isConnected() was not called.
  if (polls > 0) run.steps.push_back("polled " + std::to_string(polls));
  return run;
}

TEST(WorkerStop, StepsAndExitCodes) {
  using Steps = std::vector<std::string>;
  struct Case {
    const char* name;
    Op op;
    bool notify;
    int stillConnected;
    Steps steps;
    // Empty means the worker must go on running; the loop below then expects no exits at all.
    std::optional<int> exitCode;
  };
  const std::vector<Case> cases{
      {"a stop closes the tunnel, tells the service once, and ends with 0",
       Op::Disconnect,
       false,
       0,
       {"close", "tell", "answered", "callback", "polled 1"},
       0},
      {"a second stop while stopping does nothing",
       Op::DisconnectTwice,
       false,
       0,
       {"close", "tell", "answered", "callback", "polled 1"},
       0},
      {"a repeater still connected is waited for",
       Op::Disconnect,
       false,
       3,
       {"close", "tell", "answered", "callback", "polled 4"},
       0},
      {"closing without telling the service", Op::Disconnect, true, 0, {"close", "callback"}, 0},
      {"the dashboard's disconnect goes on running",
       Op::WithoutExit,
       false,
       0,
       {"close", "tell", "answered", "callback"},
       std::nullopt},
      {"closing the connections only", Op::ConnectionsOnly, false, 0, {"close", "callback"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runStop(c.op, c.notify, c.stillConnected);
    EXPECT_EQ(run.steps, c.steps);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.exits, c.exitCode ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv
