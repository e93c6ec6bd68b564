/*
 * Covers where log output goes: choosing a default file in a private folder, putting its path into
 * the argument list, checking the folder of a given path, and redirecting the process's output
 * into the file. The app's day log is covered too, with its name, its rollover time and its
 * creation. Tests work on real files in temporary folders and plant links, wrong modes or foreign
 * owners to see them refused. Changing an owner needs root, so those checks are skipped for other
 * users.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/TempFiles.hpp"
#include "TestContext.hpp"
#include "logging/LogFile.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::TestContext;

// Sets the time zone for the lifetime of the object and restores it afterwards. tzset has to
// follow each change so that the C library takes up the new value. TZ belongs to the whole
// process, so no other thread should be using local time or the environment meanwhile.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable rather than setting
  // it to an empty value.
  std::optional<std::string> saved_;
};

TEST(DefaultLogFile, PrivateFolderUnderTheRoot) {
  TempDir root("qv-logfile");
  const std::string path = defaultLogFilePath(root.path);
  const std::string folder = root.path + "/QuorvaneLocal/";
  ASSERT_EQ(path.rfind(folder + "local.", 0), 0u) << path;
  const std::string name = path.substr(folder.size());
  // local.<epoch ms>.<pid>.log
  const std::string suffix = "." + std::to_string(::getpid()) + ".log";
  // Guards the subtractions below, which would wrap around for a name shorter than the suffix.
  ASSERT_GT(name.size(), suffix.size());
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  // The 6 skips "local.", and what remains before the suffix is the time. Milliseconds since 1970
  // have 13 digits for present dates.
  const std::string ms = name.substr(6, name.size() - 6 - suffix.size());
  EXPECT_EQ(ms.size(), 13u);
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Taken again, the folder is reused.
  EXPECT_FALSE(defaultLogFilePath(root.path).empty());
}

TEST(DefaultLogFile, NoDefaultWhereTheFolderIsNotSafelyOurs) {
  struct Case {
    const char* name;
    // Puts the obstacle into a fresh root before the path is requested.
    std::function<void(const std::string& root)> plant;
  } cases[] = {
      {"root missing", [](const std::string& root) { fs::remove_all(root); }},
      {"a link to another folder",
       [](const std::string& root) {
         fs::create_directory(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", root + "/QuorvaneLocal");
       }},
      {"a plain file", [](const std::string& root) { std::ofstream(root + "/QuorvaneLocal") << "x"; }},
      {"writable by others",
       [](const std::string& root) {
         // The mode given at creation is reduced by the umask, so it is set explicitly afterwards.
         fs::create_directory(root + "/QuorvaneLocal");
         ::chmod((root + "/QuorvaneLocal").c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("qv-logfile");
    c.plant(root.path);
    EXPECT_EQ(defaultLogFilePath(root.path), "");
  }
  if (::geteuid() == 0) {
    TempDir root("qv-logfile");
    fs::create_directory(root.path + "/QuorvaneLocal");
    // Any owner other than the current user serves here.
    ASSERT_EQ(::chown((root.path + "/QuorvaneLocal").c_str(), 65534, 65534), 0);
    EXPECT_EQ(defaultLogFilePath(root.path), "") << "a folder of another user";
  }
}

TEST(LogFileArgument, TheValueOfTheFlagIsReplacedOrAdded) {
  using Args = std::vector<std::string>;
  // args is edited in place, and the result is the index of an added element, or nothing if a
  // value was replaced or the flag is absent. A flag at the end of three arguments gets its value
  // at index 3. A flag followed by "--key" has no value of its own, so the path is inserted at
  // index 1 and "--key" moves up.
  struct Case {
    Args args;
    std::string old;
    Args want;
    std::optional<size_t> inserted;  // where an element was added
  } cases[] = {
      {{"--key", "k", "--log-file"}, "", {"--key", "k", "--log-file", "/d.log"}, 3},
      {{"--log-file", "--key", "k"}, "", {"--log-file", "/d.log", "--key", "k"}, 1},
      {{"--log-file", "", "--key", "k"}, "", {"--log-file", "/d.log", "--key", "k"}, std::nullopt},
      {{"--logFile", "/ro/x.log"}, "/ro/x.log", {"--logFile", "/d.log"}, std::nullopt},
      {{"-logFile", "/ro/x.log", "-v"}, "/ro/x.log", {"-logFile", "/d.log", "-v"}, std::nullopt},
      {{"--log-file="}, "", {"--log-file=/d.log"}, std::nullopt},
      {{"--key", "k"}, "", {"--key", "k"}, std::nullopt},
  };
  // Not const, because the call changes the row's own args.
  for (auto& c : cases) {
    EXPECT_EQ(putLogFileArgument(c.args, c.old, "/d.log"), c.inserted);
    EXPECT_EQ(c.args, c.want);
  }
}

TEST(LogFileArgument, ParentFolder) {
  // A bare name lies in ".", and the root is its own parent. A trailing slash does not count as a
  // level, so "a/b/" gives "a", and doubled slashes are treated as one.
  struct Case {
    std::string path, folder;
  } cases[] = {{"x.log", "."}, {"/x.log", "/"}, {"a/b/x.log", "a/b"}, {"/a//x.log", "/a"}, {"a/b/", "a"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(parentFolderOf(c.path), c.folder) << c.path;
}

TEST(LogFileCheck, MissingFolderEndsWithPathError) {
  TestContext t;
  t.cmd.commandConfigs.logFilePath = "/nonexistent-qv-folder/x.log";
  EXPECT_FALSE(checkLogFileSetting(t.ctx));
  // The check only returns false and starts the fatal exit; the exit code appears once the loop
  // has run.
  while (!t.exitCode && t.io.run_one() > 0) {
  }
  EXPECT_EQ(t.exitCode, 127);
  std::vector<std::string> want{
      "QuorvaneLocal v8.9\n",
      " *** Error: The path specified for --log-file doesn't exist. Please specify a valid path.",
      "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help"};
  EXPECT_EQ(t.texts(), want);

  // A bare file name resolves to the folder ".", which exists, so the check passes without
  // printing.
  TestContext ok;
  ok.cmd.commandConfigs.logFilePath = "x.log";  // in the working folder
  EXPECT_TRUE(checkLogFileSetting(ok.ctx));
  EXPECT_TRUE(ok.lines.empty());
}

// The switch changes the process's own descriptors, so it runs in a child.
TEST(LogFileSwitch, EverythingTheProcessAndItsChildrenWriteIsAppended) {
  TempDir dir("qv-logfile");
  const std::string file = dir.path + "/run.log";
  // Earlier content that must survive, to show that the file is appended to and not truncated.
  std::ofstream(file) << "earlier run\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, with 3, 4 and 5 for the step that failed, since a
  // failed expectation in it would not reach the parent. _exit skips the exit handlers and stream
  // buffers inherited from the parent, which would otherwise run or be flushed twice.
  if (pid == 0) {
    TestContext t;
    t.log.sink = nullptr;
    QvLogger& log = t.log;
    // Writes straight to the descriptor without buffering, so logger lines follow the redirection
    // and keep their order among the raw writes.
    log.sink = [](int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); };
    t.cmd.commandConfigs.logFilePath = file;
    t.cmd.commandConfigs.verboseLogging = true;
    // A non-empty error code means the switch failed.
    if (writeLogsIntoFile(t.ctx)) ::_exit(3);
    log.error("bad");
    log.warning("careful");
    (void)!::write(1, "raw out\n", 8);
    (void)!::write(2, "raw err\n", 8);
    // A child started now writes into the same file.
    if (std::system("echo from a child; echo child error >&2") != 0) ::_exit(4);
    ::_exit(t.cmd.isLoggingToFile ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status is only meaningful if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string text = readFile(file);
  // Errors and warnings are coloured on a terminal, but the file must hold no escape sequences.
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Time stamps are removed so that lines can be compared exactly. The empty second line in the
  // expected list comes before the start notice.
  for (std::string l; std::getline(in, l);) lines.push_back(TestContext::stripStamp(l));
  std::vector<std::string> want{"earlier run",
                                "",
                                "Logging into the file started..",
                                "[ERROR] bad",
                                "[WARNING] careful",
                                "raw out",
                                "raw err",
                                "from a child",
                                "child error"};
  EXPECT_EQ(lines, want);
}

TEST(LogFileSwitch, FailuresSwitchNothing) {
  TempDir dir("qv-logfile");
  // Three ways for opening to fail: the folder is missing, a plain file stands where a folder is
  // needed, or the path is itself a folder.
  struct Case {
    std::string path;
    std::errc error;
  } cases[] = {
      {dir.path + "/missing/x.log", std::errc::no_such_file_or_directory},
      {dir.path + "/file/x.log", std::errc::not_a_directory},
      {dir.path, std::errc::is_a_directory},
  };
  std::ofstream(dir.path + "/file") << "x";
  for (const auto& c : cases) {
    TestContext t;
    t.cmd.commandConfigs.logFilePath = c.path;
    EXPECT_EQ(writeLogsIntoFile(t.ctx), std::make_error_code(c.error)) << c.path;
    // The flag must stay false after a failure, so that nothing treats the output as redirected.
    EXPECT_FALSE(t.cmd.isLoggingToFile);
  }
}

TEST(AppDayLog, NamedByTheLocalDateAndRolledAtLocalMidnight) {
  // POSIX zone strings count west of Greenwich as positive, so -5:30 means five and a half hours
  // ahead of UTC.
  LocalZone zone("IST-5:30");
  using namespace std::chrono;
  // 2026-12-15 20:00:00 UTC is 01:30 on the 16th in the zone.
  const system_clock::time_point t{seconds(1797364800)};
  EXPECT_EQ(appDayLogFileName(t), "QuorvaneApp-2026-12-16.log");
  // From 01:30 local time to the next midnight is 22 h 30 min. The next line adds 1 ms to the time
  // and expects exactly 1 ms less, so fractions of a second are not rounded away.
  EXPECT_EQ(untilNextLocalMidnight(t), hours(22) + minutes(30));
  EXPECT_EQ(untilNextLocalMidnight(t + milliseconds(1)), hours(22) + minutes(30) - milliseconds(1));
}

TEST(AppDayLog, CreatedOnlyAsAFileOfOurOwn) {
  TempDir dir("qv-logfile");
  const std::string plain = dir.path + "/QuorvaneApp-a.log";
  EXPECT_TRUE(touchOwnFile(plain));
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the name is not followed.
  const std::string target = dir.path + "/victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path + "/QuorvaneApp-b.log");
  // The refusal is reported by the return value.
  EXPECT_FALSE(touchOwnFile(dir.path + "/QuorvaneApp-b.log"));
  EXPECT_EQ(readFile(target), "keep");

  // An existing file is not enough: one owned by another user is refused even though root could
  // write to it.
  if (::geteuid() == 0) {
    const std::string foreign = dir.path + "/QuorvaneApp-c.log";
    std::ofstream(foreign) << "";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(touchOwnFile(foreign));
  }
}

TEST(AppDayLog, InitCreatesTheDayFileOnlyWithDetailOutput) {
  TempDir dir("qv-logfile");
  TestContext t;
  // With neither verbose nor debug output switched on, no file is created; the same call after
  // debugLogging is set creates it.
  initLogFile(t.ctx, dir.path);
  EXPECT_TRUE(fs::is_empty(dir.path));
  t.cmd.commandConfigs.debugLogging = true;
  initLogFile(t.ctx, dir.path);
  EXPECT_TRUE(fs::exists(dir.path + "/" + appDayLogFileName(std::chrono::system_clock::now())));
}

}  // namespace
}  // namespace qv
