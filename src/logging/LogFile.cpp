/*
 * Redirects the process's output by putting a file's descriptor over descriptors 1 and 2, so that
 * code writing to them needs no change. At start-up checkLogFileSetting comes first, because it
 * turns an empty setting into a default path, and applyLogFileSetting then opens the file and
 * falls back when that fails. The path in use is kept in step in the command configuration and the
 * argument list, and the flags and notice code in ctx.cmd tell the opening code whether the file
 * is the default one. The day file of app mode is separate: it is created by a timer chain and
 * receives no output here.
 */
#include "logging/LogFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <ctime>
#include <memory>

#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// Must be read before any other system call, such as the close on the error paths, can overwrite
// errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

long long epochMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The notice lines of a catalogue code about the log file.
void logFileNotice(Context& ctx, int code, int index, const std::string& logPath = {}) {
  CatalogueOptions options;
  options.printableIndex = index;
  if (!logPath.empty()) options.values.emplace_back("log_path", logPath);
  consoleErrorCode(ctx, code, options);
}

// The path becomes the log-file flag's value in the process's argument list;
// the positional key keeps being found (and masked) where it now stands.
void putLogPath(Context& ctx, const std::string& oldValue, const std::string& path) {
  auto inserted = putLogFileArgument(ctx.cmd.cmdLineArray, oldValue, path);
  auto& key = ctx.cmd.positionalKeyIndex;
  // An insertion at or before the key shifts it by one: with the flag at 0 and the key at 1, the
  // path goes in at 1 and the key is then found at 2. A replacement in place returns no index and
  // moves nothing.
  if (inserted && key && *key >= *inserted) ++*key;
}

// Standard output and standard error go to `fd` (which is closed here) from
// now on. The console's own descriptors are kept first, once, so that the
// dashboard can send output back to the console, whatever switched it away.
std::error_code switchOutputTo(Context& ctx, int fd) {
  auto& saved = ctx.log.savedConsoleWriters;
  if (ctx.identity.isMainProcess && saved.vanillaProcessStdout < 0) {
    // The copies get numbers from 3 up, clear of the standard descriptors, and are closed in
    // programs this process executes.
    saved.vanillaProcessStdout = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved.vanillaProcessStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  }
  if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  ::close(fd);
  ctx.cmd.isLoggingToFile = true;
  ctx.log.isLoggingToFile = true;
  ctx.log.verbose("Logging into the file started..");
  return {};
}

void endWithPathError(Context& ctx) {
  // helpAndExit returns before the process ends, so the callers must still return false to stop
  // start-up.
  ctx.fatal->helpAndExit({ctx.env.errors.LOGFILE_PATH_ERROR, "error", 3006, false});
}

void createDayFile(Context& ctx, const std::string& folder) {
  // The levels are looked at on each call, so a change of level counts from the next midnight on.
  if (!ctx.log.verboseOn() && !ctx.log.debugOn()) return;
  touchOwnFile(folder + "/" + appDayLogFileName(std::chrono::system_clock::now()));
}

void armMidnightTimer(Context& ctx, const std::string& folder) {
  auto timer =
      std::make_shared<boost::asio::steady_timer>(ctx.io, untilNextLocalMidnight(std::chrono::system_clock::now()));
  // The handler holds the timer itself; without that reference the timer would be destroyed on
  // return and its wait cancelled. The context is held by reference and must outlive the chain.
  timer->async_wait([&ctx, folder, timer](const boost::system::error_code& ec) {
    // A cancelled wait ends the chain here.
    if (ec) return;
    createDayFile(ctx, folder);
    armMidnightTimer(ctx, folder);
  });
}

}  // namespace

// Slashes at the end are dropped before the search and again after the cut, so "/a//b/" gives
// "/a". A file directly under the root gives "/".
std::string parentFolderOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string defaultLogFilePath(const std::string& tmpRoot) {
  const std::string folder = tmpRoot + "/" + QvConstants::DEFAULT_FOLDER_LOG_FILE + "/";
  // An existing folder is no failure here; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // /tmp is shared: a folder (or link) planted there by someone else must not
  // receive this user's logs.
  struct stat st {};
  // The slash at the end is cut off because with it lstat would follow a link and describe its
  // target.
  if (::lstat(folder.substr(0, folder.size() - 1).c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  // The process id keeps apart two processes that start in the same millisecond.
  return folder + "local." + std::to_string(epochMillis(std::chrono::system_clock::now())) + "." +
         std::to_string(::getpid()) + ".log";
}

std::error_code writeLogsIntoFile(Context& ctx) {
  const std::string path = ctx.cmd.commandConfigs.logFilePath.value_or("");
  // The default file lies in our own folder under /tmp: private, and never
  // reached through a link.
  const bool isDefault = ctx.cmd.isDefaultFileSet;
  // O_APPEND puts each write at the current end of the file, so the main process and its forks can
  // share it without overwriting each other.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (isDefault) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, isDefault ? 0600 : 0666);
  if (fd < 0) return lastError();
  if (isDefault) {
    struct stat st {};
    // The check is made on the open descriptor, so the file examined is the very one that will be
    // written to, even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return std::make_error_code(std::errc::permission_denied);
    }
  }
  // Forks append to the main worker's file without a separating line.
  if (ctx.identity.isMainProcess) {
    ssize_t n;
    // A write interrupted by a signal before it wrote anything is tried again. This line feed also
    // proves that the file takes data before the console is given up.
    do {
      n = ::write(fd, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      auto ec = n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return ec;
    }
  }
  // These notices come before the switch so that they still go to the console, and after the test
  // write so that they name a file that works.
  if (ctx.cmd.isDefaultFileSet) {
    logFileNotice(ctx, ctx.cmd.defaultFileSetCode, 1);
    logFileNotice(ctx, ctx.cmd.defaultFileSetCode, 2, path);
  }
  return switchOutputTo(ctx, fd);
}

std::error_code appendOutputToFile(Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return lastError();
  ssize_t n;
  do {
    n = ::write(fd, "\n", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    auto ec = n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
    ::close(fd);
    return ec;
  }
  return switchOutputTo(ctx, fd);
}

bool restoreConsoleOutput(Context& ctx) {
  auto& saved = ctx.log.savedConsoleWriters;
  // Forks never save console descriptors in switchOutputTo, so for them this returns false.
  if (saved.vanillaProcessStdout < 0 || saved.vanillaProcessStderr < 0) return false;
  // dup2 drops the log file from 1 and 2 but leaves the saved copies open, so output can be
  // switched back and forth repeatedly.
  if (::dup2(saved.vanillaProcessStdout, 1) < 0 || ::dup2(saved.vanillaProcessStderr, 2) < 0) return false;
  ctx.cmd.isLoggingToFile = false;
  ctx.log.isLoggingToFile = false;
  return true;
}

bool checkLogFileSetting(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (!cc.logFilePath) return true;
  if (!cc.logFilePath->empty()) {
    struct stat st {};
    // The folder alone is tested; whether the file can be opened shows later, in
    // applyLogFileSetting.
    if (::stat(parentFolderOf(*cc.logFilePath).c_str(), &st) != 0) {
      endWithPathError(ctx);
      return false;
    }
    return true;
  }
  logFileNotice(ctx, 2004, 0);
  const std::string path = defaultLogFilePath();
  if (path.empty()) logFileNotice(ctx, 2004, 3);
  ctx.cmd.isDefaultFileSet = true;
  ctx.cmd.defaultFileSetCode = 2004;
  // The old value is empty here: an empty element after the flag is replaced, while a flag without
  // one gets the path inserted.
  putLogPath(ctx, "", path);
  // An empty path means there is no default file; applyLogFileSetting then returns early and
  // output stays on the console.
  cc.logFilePath = path;
  return true;
}

bool applyLogFileSetting(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (!cc.logFilePath || cc.logFilePath->empty()) return true;
  const auto ec = writeLogsIntoFile(ctx);
  if (!ec) return true;
  // Read before the flags are set below. A missing folder is fatal for a path the user named, but
  // not once the default file was chosen.
  const bool defaultTakenBefore = ctx.cmd.isDefaultFileSet || ctx.cmd.defaultLogPathSet;
  if ((ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) && !defaultTakenBefore) {
    endWithPathError(ctx);
    return false;
  }
  // The named file cannot be written: log to the default file instead.
  logFileNotice(ctx, 1003, 0);
  ctx.cmd.defaultLogPathSet = true;
  // Copied before the setting is overwritten, since the argument list is searched for the old
  // value.
  const std::string previous = *cc.logFilePath;
  const std::string path = defaultLogFilePath();
  if (path.empty()) logFileNotice(ctx, 1003, 3);
  cc.logFilePath = path;
  putLogPath(ctx, previous, path);
  ctx.cmd.isDefaultFileSet = true;
  ctx.cmd.defaultFileSetCode = 1003;
  // When the default file fails too, output stays on the console.
  if (!path.empty() && writeLogsIntoFile(ctx)) logFileNotice(ctx, 1003, 3);
  return true;
}

std::optional<size_t> putLogFileArgument(std::vector<std::string>& args, const std::string& oldValue,
                                         const std::string& path) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--log-file" || a == "--logFile" || a == "-logFile") {
      // A following element that differs from the old value is taken for another argument and is
      // kept; the path goes in before it.
      if (i + 1 < args.size() && args[i + 1] == oldValue) {
        args[i + 1] = path;
        return std::nullopt;
      }
      // The insertion may move the elements and leave `a` dangling, so the scan ends here.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, path);
      return i + 1;
    }
    for (const char* prefix : {"--log-file=", "--logFile="}) {
      if (a.rfind(prefix, 0) == 0) {
        args[i] = prefix + path;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

void initLogFile(Context& ctx, const std::string& folder) {
  createDayFile(ctx, folder);
  armMidnightTimer(ctx, folder);
}

std::string appDayLogFileName(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "QuorvaneApp-%Y-%m-%d.log", &tm);
  return buf;
}

std::chrono::milliseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // mktime normalises the date, so 31 December becomes day 32 and then 1 January.
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time holds at that midnight, which may differ from now.
  tm.tm_isdst = -1;
  const long long midnightMs = static_cast<long long>(std::mktime(&tm)) * 1000;
  // Milliseconds of `now` count too: at 23:59:30.250 the wait is 29750 ms.
  return std::chrono::milliseconds(midnightMs - epochMillis(now));
}

bool touchOwnFile(const std::string& path) {
  // The day file lies directly in /tmp: a link or file planted there by
  // someone else is left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // With O_NONBLOCK, a FIFO that has no reader fails here instead of blocking the open.
  if (fd < 0) return false;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  ::close(fd);
  return own;
}

}  // namespace qv
