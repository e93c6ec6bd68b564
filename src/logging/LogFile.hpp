#pragma once
// "--log-file": switching all output of the process into a file, the default
// log file under /tmp, and the per-day file of app mode.

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qv {

struct Context;

// "/tmp/QuorvaneLocal/local.<epoch ms>.<pid>.log". The folder is created when
// missing (mode 0700) and used only when it is a real folder of this user
// that nobody else can write to; otherwise the result is "" (no default file).
std::string defaultLogFilePath(const std::string& tmpRoot = "/tmp");

// Switches standard output and standard error of the process into the file
// `logFilePath`: every line, raw write and relayed child output from then on
// is appended to it. Outside forks a line feed is appended first, which
// separates runs. On failure nothing is switched and the error is returned
// (ENOENT / ENOTDIR for a missing folder).
std::error_code writeLogsIntoFile(Context& ctx);

// The dashboard's switch into a file the user named: a line feed is
// appended, then output goes to the file as above. On failure nothing is
// switched and the error is returned (ENOENT / ENOTDIR for a missing folder).
std::error_code appendOutputToFile(Context& ctx, const std::string& path);

// Output back to the console's own descriptors, kept when output was first
// switched into a file; false when there were none to put back.
bool restoreConsoleOutput(Context& ctx);

// Start-up check of "--log-file": a named file whose folder does not exist
// ends the process (3006); an empty value takes the default file, with its
// notices. Returns whether start-up may go on.
bool checkLogFileSetting(Context& ctx);

// Start-up switch into the log file (after the checks): a missing folder ends
// the process (3006), any other failure falls back to the default file with
// the 1003 notices. Returns whether start-up may go on.
bool applyLogFileSetting(Context& ctx);

// Puts `path` into an argument list as the value of the log-file flag
// (replacing `oldValue` after "--log-file", "--logFile" or "-logFile", or
// the value of the "=" form). Returns the index of an inserted element, so
// that callers can move what they know of later positions.
std::optional<size_t> putLogFileArgument(std::vector<std::string>& args, const std::string& oldValue,
                                         const std::string& path);

// The folder a path's file lies in ("." for a bare name).
std::string parentFolderOf(const std::string& path);

// App mode: creates the day file (while verbose or debug output is on) and
// re-creates it at every local midnight. Each call starts its own timer chain.
void initLogFile(Context& ctx, const std::string& folder = "/tmp");
// "QuorvaneApp-2026-12-15.log" for the local date of `now`.
std::string appDayLogFileName(std::chrono::system_clock::time_point now);
// Time from `now` to the next local midnight.
std::chrono::milliseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now);
// Creates (or opens) the day file without following links; false when it is
// not a plain file of this user.
bool touchOwnFile(const std::string& path);

}  // namespace qv
