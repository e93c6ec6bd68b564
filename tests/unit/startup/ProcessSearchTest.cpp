// Finding the program's other instances: which processes a search selects,
// reading the process table, and ending what was selected.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "../logging/TestContext.hpp"
#include "platform/Process.hpp"
#include "platform/ProcessList.hpp"
#include "platform/System.hpp"
#include "startup/QvProcessUtils.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::ProcessInfo;

// A hyphen ends a word but a letter or an underscore does not, so "abc" is found in
// "abc-quorvane-fork-0" and not in "abc_1". A failed spot must not end the search: in "abcd abc"
// the second place matches. An empty word is never held.
TEST(ProcessSearch, WholeWords) {
  struct Case {
    const char* line;
    const char* word;
    bool holds;
  } cases[] = {
      {"QuorvaneLocal --local-identifier abc", "abc", true},
      {"abc --verbose", "abc", true},
      {"QuorvaneLocal --local-identifier abc-quorvane-fork-0", "abc", true},
      {"QuorvaneLocal --local-identifier abcd", "abc", false},
      {"QuorvaneLocal --local-identifier xabc", "abc", false},
      {"QuorvaneLocal --local-identifier abc_1", "abc", false},
      {"QuorvaneLocal --local-identifier abcd abc", "abc", true},
      {"QuorvaneLocal", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsWord(c.line, c.word), c.holds) << c.line << " / " << c.word;
}

TEST(ProcessSearch, SelectsTheUsersOtherInstancesByKeyFingerprintAndWords) {
  SearchScope scope;
  scope.self = 100;
  scope.supervisor = 99;
  scope.uid = 1000;
  scope.executableName = "QuorvaneLocal";
  // Device and inode identify the program's file whatever name it is run under.
  scope.executableId = std::make_pair(dev_t{1}, ino_t{42});
  const std::string mine = keyFingerprint("K1");
  // Builds a process that passes the user and program checks, so each entry differs only in its
  // line and fingerprint. Leaving out the tag means that no fingerprint was published.
  auto process = [&](pid_t pid, std::string line, std::optional<std::string> tag = std::nullopt) {
    ProcessInfo p;
    p.pid = pid;
    p.uid = 1000;
    p.commandLine = std::move(line);
    p.executable = "/opt/q/QuorvaneLocal";
    p.environmentValue = std::move(tag);
    return p;
  };
  std::vector<ProcessInfo> table{
      process(99, "QuorvaneLocal --key ***", mine),                          // own supervisor
      process(100, "QuorvaneLocal --key ***", mine),                         // itself
      process(101, "QuorvaneLocal --key ***", mine),                         // same key
      process(102, "QuorvaneLocal --key *** --local-identifier abc", mine),  // same key, identifier
      process(103, "QuorvaneLocal --key *** --local-identifier abc-quorvane-fork-0", mine),
      process(104, "QuorvaneLocal --key ***", keyFingerprint("K2")),  // another key
      process(105, "QuorvaneLocal --key ***"),                        // a supervisor: nothing published
      process(106, "QuorvaneLocal --key *** --local-identifier abcd", mine),
  };
  // Another user's, and another program's, even with the same fingerprint.
  table.push_back(process(107, "QuorvaneLocal --key ***", mine));
  table.back().uid = 0;
  table.push_back(process(108, "QuorvaneLocal --key ***", mine));
  table.back().executable = "/usr/bin/python3";
  // A copy under another name is still this program when it is the same file.
  table.push_back(process(109, "renamed --key ***", mine));
  table.back().executable = "/tmp/renamed";
  table.back().executableId = scope.executableId;

  struct Case {
    const char* name;
    ProcessQuery query;
    std::vector<pid_t> selected;
  };
  // Filters must all hold: "abc" with "--key" finds 102 and 103, while "abc" with "daemonInstance"
  // finds none because no line has the second word. A single filter, key or word, drops the
  // processes started with an identifier, so "abc" alone gives nothing and the key alone leaves
  // 101 and 109. An empty key must not be taken for a missing one, which would select every
  // instance. The third field excludes: "quorvane-fork" removes 103.
  const std::vector<Case> cases{
      {"the key alone spares instances started with an identifier", {"K1", {}, {}}, {101, 109}},
      {"the key and an identifier: that identifier, forks included", {"K1", {"abc"}, {}}, {102, 103}},
      {"any single filter spares instances started with an identifier", {std::nullopt, {"abc"}, {}}, {}},
      {"a daemon stop's words select by identifier", {std::nullopt, {"abc", "--key"}, {}}, {102, 103}},
      {"an empty key selects nothing", {"", {}, {}}, {}},
      {"no filter: every instance", {std::nullopt, {}, {}}, {101, 102, 103, 104, 105, 106, 109}},
      {"the count of those that are not forks", {std::nullopt, {}, {"quorvane-fork"}}, {101, 102, 104, 105, 106, 109}},
      {"a daemon stop's words", {std::nullopt, {"abc", "daemonInstance"}, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result keeps the order of the table, so the expected lists are compared as they stand.
    EXPECT_EQ(selectProcesses(table, c.query, scope), c.selected);
  }
}

TEST(ProcessSearch, FingerprintIsNotTheKeyAndNeverThePlaceholder) {
  const std::string f = keyFingerprint("K1");
  EXPECT_EQ(f.size(), 64u);
  EXPECT_EQ(f.find("K1"), std::string::npos);
  EXPECT_EQ(f, keyFingerprint("K1"));
  EXPECT_NE(f, keyFingerprint("K2"));
  // Equal length matters because a value in the initial environment can only be overwritten in
  // place when the new one fits.
  EXPECT_EQ(unpublishedFingerprint().size(), f.size());
  EXPECT_NE(unpublishedFingerprint(), keyFingerprint(""));
}

// A process table laid out as /proc lays it out.
class FakeProcRoot {
 public:
  FakeProcRoot() {
    // mkdtemp writes the unique suffix into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tpl[] = "/tmp/qv-proc-XXXXXX";
    root_ = ::mkdtemp(tpl);
  }
  ~FakeProcRoot() { std::filesystem::remove_all(root_); }
  // Lays out one process directory. An empty `exe` leaves the link out, and a link may point at a
  // path that does not exist.
  void add(const std::string& pid, const std::string& cmdline, const std::string& environ, const std::string& exe) {
    const auto dir = root_ / pid;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "environ", std::ios::binary) << environ;
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir / "exe");
  }
  std::string path() const { return root_.string(); }
  std::filesystem::path root_;
};

TEST(ProcessList, ReadsCommandLinesExecutablesAndTheVariable) {
  FakeProcRoot proc;
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL bytes; a plain literal would be cut at the first one.
  // The reader is expected to turn the separators into spaces and drop the last.
  proc.add("41", "/opt/QuorvaneLocal\0--key\0k\0"s, "A=1\0QUORVANE_KEY_FINGERPRINT=abc\0"s, "/bin/sh");
  // Covers a title padded with several NULs, which must leave no trailing blanks, and a variable
  // whose name merely starts with the wanted one, which must not match.
  proc.add("42", "QuorvaneLocal --key *** --verbose\0\0\0"s, "QUORVANE_KEY_FINGERPRINT_X=no\0"s, "/bin/sh (deleted)");
  // A name that is not a number is no process, so two entries are expected and not three.
  proc.add("self", "x", "", "");
  std::vector<ProcessInfo> out;
  ASSERT_FALSE(platform::listProcesses(::getuid(), "QUORVANE_KEY_FINGERPRINT", out, proc.path()));
  ASSERT_EQ(out.size(), 2u);
  // Directories are read in no fixed order, so the result is sorted before it is indexed.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(out[0].pid, 41);
  EXPECT_EQ(out[0].commandLine, "/opt/QuorvaneLocal --key k");
  EXPECT_EQ(out[0].executable, "/bin/sh");
  EXPECT_EQ(out[0].environmentValue, "abc");
  EXPECT_TRUE(out[0].executableId);
  EXPECT_EQ(out[1].commandLine, "QuorvaneLocal --key *** --verbose");
  EXPECT_EQ(out[1].environmentValue, std::nullopt);
  // Another user's processes are not listed at all.
  ASSERT_FALSE(platform::listProcesses(::getuid() + 1, "QUORVANE_KEY_FINGERPRINT", out, proc.path()));
  // The list still held two entries from the call before, so this also shows that it is emptied
  // first.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(platform::listProcesses(::getuid(), "X", out, proc.path() + "/missing"));
}

TEST(ProcessList, PublishesInPlaceOnlyWithRoomForIt) {
  // Four characters of room: "abcd" fits, "abcde" does not, and a variable that was never set has
  // no place to write to.
  platform::setEnv("QV_TEST_TAG", "----");
  EXPECT_TRUE(platform::rewriteInitialEnvironment("QV_TEST_TAG", "abcd"));
  EXPECT_EQ(platform::getEnv("QV_TEST_TAG"), "abcd");
  EXPECT_FALSE(platform::rewriteInitialEnvironment("QV_TEST_TAG", "abcde"));
  EXPECT_FALSE(platform::rewriteInitialEnvironment("QV_TEST_NOT_SET", "abcd"));
  platform::unsetEnv("QV_TEST_TAG");
}

// findAndKill against real child processes that the table names.
struct KillRun {
  // Stays empty until the callback has run, which is what the wait loop and the check for a second
  // call go by.
  std::optional<boost::system::error_code> error;
  bool anySelected = false;
  std::vector<pid_t> stillRunning;
  std::chrono::steady_clock::duration took{};
};

// Starts one search and drives the loop until its callback has run. The callback writes into `run`
// by reference, so the function must not return before that. The time is taken inside the callback
// and leaves out any later handling.
KillRun findAndKillOnce(test::TestContext& t, QvProcessUtils& utils, std::vector<pid_t> spare = {}) {
  KillRun run;
  const auto start = std::chrono::steady_clock::now();
  utils.findAndKill(ProcessQuery{"K1", {}, {}}, std::move(spare),
                    [&](boost::system::error_code ec, const KillOutcome& o) {
                      EXPECT_FALSE(run.error) << "called twice";
                      run.error = ec;
                      run.anySelected = o.anySelected;
                      run.stillRunning = o.stillRunning;
                      run.took = std::chrono::steady_clock::now() - start;
                    });
  // An io_context that ran out of work in an earlier call stays stopped and would return at once
  // without this.
  t.io.restart();
  // Each handler may take up to ten seconds to arrive, so a callback that never comes ends the
  // loop instead of hanging the test.
  while (!run.error && t.io.run_one_for(10s) > 0) {
  }
  return run;
}

// Starts a shell command and returns once it has printed its first line.
pid_t spawnChild(const std::string& script, platform::ChildWatcher& children) {
  platform::SpawnOptions options;
  options.path = "/bin/sh";
  options.argv = {"/bin/sh", "-c", script};
  options.env = platform::environmentEntries();
  options.in = options.err = platform::Stdio::Null;
  // The pipe is the ready signal: the first line tells that everything in the script before its
  // echo, such as a trap, is in force.
  options.out = platform::Stdio::Pipe;
  platform::SpawnedProcess child;
  EXPECT_FALSE(platform::spawnProcess(options, child));
  // A SIGCHLD of an earlier child may interrupt the read: read on.
  char c = 0;
  for (;;) {
    ssize_t n = ::read(child.stdoutFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Stops at the newline, and also at the end of the output or on an error, so a shell that dies
    // early does not block the test.
    if (n != 1 || c == '\n') break;
  }
  ::close(child.stdoutFd);
  // The callback has nothing to do, but watching lets the ended child be collected.
  children.watch(child.pid, [](platform::ExitStatus) {});
  return child.pid;
}

TEST(FindAndKill, AProcessThatEndedButWasNotCollectedYetIsGone) {
  platform::SpawnOptions options;
  options.path = "/bin/sleep";
  options.argv = {"sleep", "30"};
  options.env = platform::environmentEntries();
  options.in = options.out = options.err = platform::Stdio::Null;
  platform::SpawnedProcess child;
  ASSERT_FALSE(platform::spawnProcess(options, child));
  EXPECT_TRUE(platform::processAlive(child.pid));
  ::kill(child.pid, SIGKILL);
  siginfo_t info{};
  // Waits for the end without collecting the process.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
  // A process that has ended but is not collected still accepts signal 0, so a check by kill alone
  // would call it alive.
  EXPECT_FALSE(platform::processAlive(child.pid));
  ::waitpid(child.pid, nullptr, 0);
}

TEST(FindAndKill, EndsTheSelectedWaitsForThemAndGivesUpOnThoseThatStay) {
  test::TestContext t;
  platform::ChildWatcher children(t.io);
  QvProcessUtils utils(t.io, t.log);
  utils.killWait = 600ms;
  // Captured by reference below, so each step only puts its own process here and the next search
  // sees it.
  std::vector<pid_t> table;
  utils.listProcesses = [&](std::vector<ProcessInfo>& out) {
    out.clear();
    for (pid_t pid : table) {
      ProcessInfo p;
      p.pid = pid;
      // User, name and fingerprint are made to fit the search, so whatever is in the table is
      // selected unless it is spared.
      p.uid = utils.scope.uid;
      p.commandLine = "QuorvaneLocal --key ***";
      p.executable = "/x/" + utils.scope.executableName;
      p.environmentValue = keyFingerprint("K1");
      out.push_back(p);
    }
    return boost::system::error_code{};
  };

  // Nothing selected: at once, and nothing was selected.
  auto none = findAndKillOnce(t, utils);
  EXPECT_FALSE(*none.error);
  EXPECT_FALSE(none.anySelected);

  // One that ends on SIGTERM: as soon as it is gone.
  table = {spawnChild("echo; exec sleep 30", children)};
  auto quick = findAndKillOnce(t, utils);
  EXPECT_FALSE(*quick.error);
  EXPECT_TRUE(quick.anySelected);
  // Ending before the full 600 ms shows that the wait stops once the process is gone.
  EXPECT_LT(quick.took, utils.killWait);
  EXPECT_TRUE(quick.stillRunning.empty());
  EXPECT_FALSE(platform::processAlive(table[0]));

  // A spared one is left alone.
  table = {spawnChild("echo; exec sleep 30", children)};
  auto spared = findAndKillOnce(t, utils, {table[0]});
  EXPECT_FALSE(spared.anySelected);
  EXPECT_TRUE(platform::processAlive(table[0]));
  ::kill(table[0], SIGKILL);

  // One that ignores SIGTERM: given up on after the wait, reported as done
  // and named as still running.
  table = {spawnChild("trap '' TERM; echo; exec sleep 30", children)};
  auto stubborn = findAndKillOnce(t, utils);
  // A survivor is not an error of the search; it is told apart only by the list of those still
  // running.
  EXPECT_FALSE(*stubborn.error);
  EXPECT_TRUE(stubborn.anySelected);
  EXPECT_EQ(stubborn.stillRunning, std::vector<pid_t>{table[0]});
  EXPECT_GE(stubborn.took, utils.killWait);
  EXPECT_TRUE(platform::processAlive(table[0]));
  ::kill(table[0], SIGKILL);

  // A table that cannot be read reports its error.
  utils.listProcesses = [](std::vector<ProcessInfo>&) {
    return boost::system::error_code(ENOENT, boost::system::system_category());
  };
  auto failed = findAndKillOnce(t, utils);
  EXPECT_TRUE(*failed.error);
  // getProcesses has no way to return the error and gives an empty list instead.
  EXPECT_TRUE(utils.getProcesses(ProcessQuery{}).empty());
}

}  // namespace
}  // namespace qv
