// Daemon mode apart from the processes it starts: which operation and error
// file a command line names, the child's environment and words of the stop,
// the report lines and where each goes, the stop's outcomes and exit codes,
// and the error file that is written without following a link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../logging/TestContext.hpp"
#include "../support/TempFiles.hpp"
#include "startup/QvDaemon.hpp"

namespace qv {
namespace {

using Args = std::vector<std::string>;

TEST(DaemonPlan, OperationErrorFileAndStopWords) {
  EXPECT_EQ(QvDaemon::daemonOperation({"--key", "K", "--daemon", "start"}), "start");
  // The short flag is looked up before the long one wherever they stand, so "start" after "-d"
  // wins over the earlier "stop".
  EXPECT_EQ(QvDaemon::daemonOperation({"--daemon", "stop", "-d", "start"}), "start");  // "-d" first
  // A flag without a value names no operation; the refusal test below shows that this is reported
  // as "undefined".
  EXPECT_EQ(QvDaemon::daemonOperation({"-d"}), std::nullopt);

  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> env;
    std::string file;
    Args argsAfter;
  };
  // A variable that is not empty wins as given, and the arguments are then left untouched. An
  // empty one counts as unset: the fourth case passes "" and still gets /abs/x.err. Only then is
  // -errFile taken, flag and value together, with a relative name placed under the working folder.
  const std::vector<Case> cases{
      {"the variable wins and -errFile stays",
       {"-errFile", "x.err", "-d", "start"},
       "/var/e.err",
       "/var/e.err",
       {"-errFile", "x.err", "-d", "start"}},
      {"the variable is used as it is", {"-d", "start"}, "rel.err", "rel.err", {"-d", "start"}},
      {"-errFile, taken out, against the working folder",
       {"-d", "start", "-errFile", "x.err"},
       std::nullopt,
       "/work/dir/x.err",
       {"-d", "start"}},
      {"an absolute -errFile as it is", {"-errFile", "/abs/x.err"}, "", "/abs/x.err", {}},
      {"the default", {"-d", "start"}, std::nullopt, "/work/dir/quorvane.err", {"-d", "start"}},
  };
  for (const auto& c : cases) {
    // Works on a copy because chooseErrorFile removes what it uses from the list it is given, and
    // argsAfter checks that removal.
    Args args = c.args;
    EXPECT_EQ(QvDaemon::chooseErrorFile(args, c.env, "/work/dir", "quorvane.err"), c.file) << c.name;
    EXPECT_EQ(args, c.argsAfter) << c.name;
  }

  // The tunnel identifier comes before the local one whatever their order on the command line, and
  // the empty -localIdentifier does not displace "L". The fixed word closes the list even when no
  // identifier was given.
  EXPECT_EQ(QvDaemon::getProcFilters({"--local-identifier", "L", "-tunnelIdentifier", "T", "-localIdentifier", ""}),
            (Args{"T", "L", "daemonInstance"}));
  EXPECT_EQ(QvDaemon::getProcFilters({"--key", "K"}), Args{"daemonInstance"});
}

TEST(DaemonPlan, TheChildsEnvironmentKeepsTheLaunchersValues) {
  // The three daemon variables come first and the rest follow in their old order. The launcher's
  // own QUORVANE_ERR_FILE beats the path passed in and must appear just once; an entry with an
  // empty value is kept.
  const auto env = QvDaemon::childEnvironment({"PATH=/bin", "QUORVANE_ERR_FILE=/given.err", "EMPTY="}, 42, "/x.err");
  EXPECT_EQ(env, (Args{"QUORVANE_DAEMON=true", "QUORVANE_DAEMON_PARENT=42", "QUORVANE_ERR_FILE=/given.err", "PATH=/bin",
                       "EMPTY="}));
}

TEST(DaemonPlan, ReportsInTheirOrder) {
  // The comparison is on the dumped text, so the order state, pid, message is part of what is
  // checked.
  EXPECT_EQ(QvDaemon::stateReport(true, 4242, std::nullopt).dump(),
            R"({"state":"connected","pid":4242,"message":{"message":"Connected"}})");
  // A plain nlohmann::json sorts its keys, which is why "genre" leads in the expected text
  // although "message" is written first here.
  nlohmann::json error{{"message", "Authentication key is null"}, {"genre", "error"}, {"qvErrorCode", 2001}};
  EXPECT_EQ(
      QvDaemon::stateReport(false, 7, error).dump(),
      R"({"state":"disconnected","pid":7,"message":{"genre":"error","message":"Authentication key is null","qvErrorCode":2001}})");
  EXPECT_EQ(QvDaemon::stateReport(false, 7, std::nullopt).dump(),
            R"({"state":"disconnected","pid":7,"message":{"message":"Disconnected"}})");
}

// A daemon controller over test records, its output and exit captured.
struct DaemonRun {
  test::TestContext t;
  std::vector<std::pair<int, std::string>> written;
  std::function<void(ProcessQuery, QvProcessUtils::KillDone)> findAndKill;
  std::optional<ProcessQuery> asked;
  // Declared after the members its hooks use: calls() runs in this initializer, and its lambdas
  // reach the other members through `this`.
  QvDaemon daemon{t.io, DaemonOptions{std::chrono::milliseconds(1), "quorvane.err"}, t.process, t.cmd.daemon, calls()};

  // The arguments are filled in after the controller is built, so the controller has to read them
  // from t.process when it runs.
  explicit DaemonRun(Args args) { t.process.args = std::move(args); }

  DaemonCalls calls() {
    DaemonCalls c;
    c.write = [this](int fd, std::string_view line) { written.emplace_back(fd, std::string(line)); };
    c.findAndKill = [this](ProcessQuery q, QvProcessUtils::KillDone done) {
      // Recorded before the query is moved on, so a test can inspect it afterwards. A test whose
      // run reaches this hook must set findAndKill first, since calling an empty std::function
      // throws.
      asked = q;
      findAndKill(std::move(q), std::move(done));
    };
    // Answers inside the call, so the stop never waits for connections in these tests.
    c.disconnectConnections = [](DaemonCalls::Done done) { done(); };
    return c;
  }

  void run() {
    // The controller only begins its work here; the loop then runs until nothing is pending, after
    // which the captured lines and the exit code can be read.
    daemon.run();
    t.io.run();
  }
};

TEST(Daemon, StopOutcomesLinesAndExitCodes) {
  const auto searchFailed = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  struct Case {
    const char* name;
    boost::system::error_code ec;
    KillOutcome outcome;
    int fd;
    std::string line;
    int code;
  };
  // Finding nothing to stop is a success: an object on descriptor 1 and exit code 0. A process
  // that outlives the wait and a failed search share one answer, a bare JSON string on descriptor
  // 2 and exit code 1.
  const std::vector<Case> cases{
      {"stopped", {}, {true, {}}, 1, R"({"status":"success","message":"QuorvaneLocal stopped successfully"})", 0},
      {"none", {}, {false, {}}, 1, R"({"status":"success","message":"QuorvaneLocal process instance not found"})", 0},
      {"still running after the wait", {}, {true, {4711}}, 2, R"("Error stopping QuorvaneLocal")", 1},
      {"the search failed", searchFailed, {}, 2, R"("Error stopping QuorvaneLocal")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRun run({"--daemon", "stop", "--local-identifier", "abc"});
    run.findAndKill = [&](ProcessQuery, QvProcessUtils::KillDone done) { done(c.ec, c.outcome); };
    run.run();
    ASSERT_TRUE(run.asked);
    // The query holds the identifier's value and the fixed word, not the flags. With no key in it,
    // a stop selects by words alone.
    EXPECT_EQ(run.asked->words, (Args{"abc", "daemonInstance"}));
    EXPECT_FALSE(run.asked->key);
    EXPECT_EQ(run.written, (std::vector<std::pair<int, std::string>>{{c.fd, c.line + "\n"}}));
    EXPECT_EQ(run.t.exitCode, c.code);
  }
}

TEST(Daemon, AnOperationThatIsNoneOfTheTwoIsRefused) {
  for (const auto& [args, shown] :
       std::vector<std::pair<Args, std::string>>{{{"-d"}, "undefined"}, {{"--daemon", "status"}, "status"}}) {
    DaemonRun run(args);
    run.run();
    EXPECT_EQ(run.written, (std::vector<std::pair<int, std::string>>{
                               {2, "Invalid daemon operation \"" + shown + "\". Valid operations [start, stop].\n"}}));
    EXPECT_EQ(run.t.exitCode, 1);
  }
}

TEST(Daemon, ReportsGoToTheirStreamAndTellWhetherTheyAreFinal) {
  DaemonRun run({});
  const auto connected = QvDaemon::stateReport(true, 1, std::nullopt);
  const auto disconnected = QvDaemon::stateReport(false, 1, std::nullopt);
  const nlohmann::ordered_json other{{"state", "updating"}};
  // True is a final success, false a final failure, and no value means that further reports may
  // follow. Only the disconnected report goes to descriptor 2; an unknown state is passed on to
  // descriptor 1.
  EXPECT_EQ(run.daemon.processChildMessage(connected), true);
  EXPECT_EQ(run.daemon.processChildMessage(disconnected), false);
  EXPECT_EQ(run.daemon.processChildMessage(other), std::nullopt);
  EXPECT_EQ(run.written, (std::vector<std::pair<int, std::string>>{
                             {1, connected.dump() + "\n"}, {2, disconnected.dump() + "\n"}, {1, other.dump() + "\n"}}));
}

TEST(Daemon, TheChildReportsThroughItsHooksWithoutTheDaemonFlag) {
  DaemonRun run({"--key", "K", "--daemon", "start", "-daemonInstance"});
  std::vector<nlohmann::ordered_json> sent;
  bool started = false;
  // The second controller shares the records of `run` and takes its hooks plus the two that a
  // child needs: one to report, one to start the worker.
  DaemonCalls c = run.calls();
  c.sendToLauncher = [&](const nlohmann::ordered_json& r) { sent.push_back(r); };
  c.runWorker = [&] { started = true; };
  QvDaemon child(run.t.io, {}, run.t.process, run.t.cmd.daemon, c);
  child.startChild();
  EXPECT_TRUE(started);
  // The flag and its operation are removed from the shared argument list itself, while the marker
  // that a stop searches for stays.
  EXPECT_EQ(run.t.process.args, (Args{"--key", "K", "-daemonInstance"}));
  // startChild has put its own functions into these two hooks; calling them plays the part of the
  // session.
  run.t.cmd.daemon.onConnect();
  run.t.cmd.daemon.onDisconnect({{"genre", "error"}, {"message", "m"}, {"qvErrorCode", 4003}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], QvDaemon::stateReport(true, ::getpid(), std::nullopt));
  EXPECT_EQ(sent[1].dump(),
            QvDaemon::stateReport(false, ::getpid(),
                                  nlohmann::json{{"genre", "error"}, {"message", "m"}, {"qvErrorCode", 4003}})
                .dump());
}

TEST(DaemonErrorFile, ReplacedReadableByItsOwnerOnlyAndNeverThroughALink) {
  test::TempDir dir("qv-daemon");
  const std::string file = dir.path + "/quorvane.err";
  ASSERT_TRUE(writeDaemonErrorFile(file, "first\n"));
  EXPECT_EQ(test::readFile(file), "first\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An older, wider file is replaced and narrowed.
  ::chmod(file.c_str(), 0644);
  // A creation mode applies only to a new file, so merely opening and truncating the old one would
  // leave it at 0644.
  ASSERT_TRUE(writeDaemonErrorFile(file, "second\n"));
  EXPECT_EQ(test::readFile(file), "second\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in its place is not followed.
  const std::string target = dir.path + "/elsewhere";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // link is tried.
  std::ofstream(target) << "untouched";
  const std::string link = dir.path + "/link.err";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(writeDaemonErrorFile(link, "attack\n"));
  EXPECT_EQ(test::readFile(target), "untouched");
}

}  // namespace
}  // namespace qv
