// The main worker's books of its forks: which forks start, and when all
// processes of the run count as connected.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "platform/Process.hpp"
#include "platform/System.hpp"
#include "startup/QvForks.hpp"

namespace qv {
namespace {

// Takes the ForkReports role itself and counts what the books send out. The members are ordered by
// need: `forks` is built from the context and the child watcher, so both come before it and
// outlive it.
struct ForkRun : ForkReports {
  test::TestContext t;
  platform::ChildWatcher children{t.io};
  QvForks forks{t.io, t.identity, t.sessionFacts, t.cmd, t.process, t.log, children, *this};
  int startupTimes = 0;
  int onConnect = 0;

  // Forks run `executable`, which ignores the arguments it is given.
  ForkRun(const std::string& executable, int forksCount) {
    t.process.executablePath = executable;
    t.cmd.cmdLineArray = {executable, "--key", "k"};
    t.sessionFacts.forksCount = forksCount;
    t.cmd.daemon.onConnect = [this] { ++onConnect; };
  }
  // The fork variables live in the environment of the whole test process, so they have to be
  // cleared before the next run begins.
  ~ForkRun() { forks.killAllBinaryForks(); }

  void toDashboard(const nlohmann::json&) override {}
  void postStartupTime() override { ++startupTimes; }

  int presses() const {
    int n = 0;
    // The comparison adds 0 or 1, so a text counts once however often it holds the phrase.
    for (const auto& text : t.texts()) n += text.find("Press Ctrl-C to exit") != std::string::npos;
    return n;
  }
};

TEST(Forks, EachIndexStartsOnceAndOnlyFromTheMainWorker) {
  ForkRun run("/bin/true", 3);
  // The total includes the main worker: 3 processes mean forks 0 and 1, so two are held and no
  // variable for index 2 appears.
  run.forks.startForks(3);
  EXPECT_EQ(run.forks.processesStarted(), 3);
  EXPECT_EQ(run.forks.forksHeld(), 2u);
  EXPECT_TRUE(platform::getEnv("QUORVANE_FORK_0"));
  EXPECT_TRUE(platform::getEnv("QUORVANE_FORK_1"));
  EXPECT_FALSE(platform::getEnv("QUORVANE_FORK_2"));
  EXPECT_EQ(platform::getEnv(EnvVars::CONNECT_COUNT), "0");
  // Asked again, as the session does after a failed update: nothing new.
  run.forks.startForks(3);
  // Index 1 is already taken, so the call reports that nothing was started and the count stays at
  // 3.
  EXPECT_FALSE(run.forks.startMultipleForks(1));
  EXPECT_EQ(run.forks.processesStarted(), 3);

  run.forks.killAllBinaryForks();
  EXPECT_EQ(run.forks.forksHeld(), 0u);
  EXPECT_FALSE(platform::getEnv("QUORVANE_FORK_0"));
  EXPECT_FALSE(platform::getEnv(EnvVars::CONNECT_COUNT));
  // Once the forks are killed and the counter variable is gone, an own report is no longer
  // counted.
  EXPECT_FALSE(run.forks.countOwnConnection("complete"));
  // A later allocation may start them again.
  EXPECT_TRUE(run.forks.startMultipleForks(0));

  ForkRun forked("/bin/true", 3);
  forked.t.identity.isMainProcess = false;
  // Index 5 is free in this run, so only the worker's role can explain the refusal.
  EXPECT_FALSE(forked.forks.startMultipleForks(5));
  EXPECT_FALSE(platform::getEnv("QUORVANE_FORK_5"));
}

TEST(Forks, AllConnectedOnceEveryStartedProcessHasReportedOnce) {
  using Report = std::pair<int, const char*>;  // process (-1 the main worker), message
  struct Case {
    const char* name;
    std::string executable;
    int forksCount;
    std::vector<Report> reports;
    int presses;
    int onConnect;
  };
  // Reports count per process, not per message: in the second case six arrive but only three
  // senders differ, so the line prints once. First connections reach the daemon hook without
  // printing it. In the last case two processes are expected and only one has really reported, so
  // nothing fires.
  const std::vector<Case> cases{
      {"the last of three reports prints once",
       "/bin/true",
       3,
       {{-1, "Connected"}, {0, "Connected"}, {1, "Connected"}},
       1,
       1},
      {"a fork that reports twice counts once",
       "/bin/true",
       3,
       {{-1, "Connected"}, {0, "Connected"}, {0, "Connected"}, {1, "Connected"}, {1, "Connected"}, {-1, "Connected"}},
       1,
       1},
      {"first connections of every process tell the daemon",
       "/bin/true",
       3,
       {{0, "minimumConnectionCompleted"},
        {-1, "minimumConnectionCompleted"},
        {1, "minimumConnectionCompleted"},
        {1, "minimumConnectionCompleted"}},
       0,
       1},
      {"forks that could not start are not waited for", "/nonexistent/QuorvaneLocal", 3, {{-1, "Connected"}}, 1, 1},
      {"other records are not counted", "/bin/true", 2, {{0, "hello"}, {-1, "Connected"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForkRun run(c.executable, c.forksCount);
    run.forks.startForks(c.forksCount);
    int completes = 0;
    for (const auto& [who, msg] : c.reports) {
      completes += std::string(msg) == "Connected";
      if (who < 0) {
        // A repeated report from the main worker still returns true; it just adds nothing to the
        // count.
        EXPECT_TRUE(run.forks.countOwnConnection(std::string(msg) == "Connected" ? "complete" : "minimum"));
      } else {
        // Messages are handed in directly, as /bin/true sends none of its own.
        run.forks.onMessage(who, {{"msg", msg}});
      }
    }
    EXPECT_EQ(run.presses(), c.presses);
    EXPECT_EQ(run.onConnect, c.onConnect);
    // Every completion report, counted or not, sends the start-up time.
    EXPECT_EQ(run.startupTimes, completes);
  }
}

}  // namespace
}  // namespace qv
