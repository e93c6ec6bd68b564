/*
 * Walks the numeric entries of a proc-style directory and builds one record for each process of
 * the wanted user: the owner comes from the entry's stat, the arguments and environment from its
 * files, the executable from its link. Those files hold NUL-separated strings, which the helpers
 * in the unnamed namespace turn into one line or search for a variable. The other half works on
 * this process's own environment, overwriting a value in place so that a listing made by another
 * process finds it through the environ file.
 */
#include "platform/ProcessList.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace qv::platform {

namespace {

// Copies the stream until its end instead of asking for a size first, since files under /proc
// report a size of 0.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// NUL-separated arguments joined by blanks; a title written over the argument
// area keeps its own blanks.
std::string joinedCommandLine(const std::string& raw) {
  // The closing NULs go before the inner ones become blanks, so "a\0b\0" gives "a b" without a
  // blank at the end, and a title padded with zeros loses its padding.
  std::string line = raw;
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line)
    if (c == '\0') c = ' ';
  return line;
}

std::optional<std::string> environmentValue(const std::string& raw, const std::string& name) {
  const std::string prefix = name + "=";
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // Compares only where an entry starts and with the "=" included: looking for "A" in
    // "AB=1\0A=2\0" fails at 0 and matches at 5, giving "2". An entry "A=" gives an empty string,
    // which differs from the nullopt of a missing variable.
    if (raw.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size())
      return raw.substr(start + prefix.size(), end - start - prefix.size());
    start = end + 1;
  }
  return std::nullopt;
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::optional<std::pair<dev_t, ino_t>> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

boost::system::error_code listProcesses(uid_t uid, const std::string& envName, std::vector<ProcessInfo>& out,
                                        const std::string& procRoot) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return {errno, boost::system::system_category()};
  // Cleared only once the directory is open, so a failed call leaves the caller's list as it was.
  out.clear();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!allDigits(entry->d_name)) continue;
    const std::string base = procRoot + "/" + entry->d_name;
    struct stat st {};
    // Checked before any of the entry's files are opened; a stat that fails counts as a process
    // that has ended.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto cmdline = readWhole(base + "/cmdline");
    if (!cmdline) continue;  // ended meanwhile

    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    info.uid = st.st_uid;
    info.commandLine = joinedCommandLine(*cmdline);
    char target[4096];
    // readlink writes no terminator, so the text's length is taken from its result. When the link
    // cannot be read the process is still listed, with an empty path.
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      info.executable.assign(target, static_cast<size_t>(n));
      const std::string deleted = " (deleted)";
      if (info.executable.size() > deleted.size() &&
          info.executable.compare(info.executable.size() - deleted.size(), deleted.size(), deleted) == 0)
        info.executable.resize(info.executable.size() - deleted.size());
    }
    // Goes through the link and not the path text just read: for a replaced executable the link
    // still leads to the file the process runs, while the path may name the new one or nothing.
    info.executableId = fileId(base + "/exe");
    if (auto env = readWhole(base + "/environ")) info.environmentValue = environmentValue(*env, envName);
    out.push_back(std::move(info));
  }
  return {};
}

bool rewriteInitialEnvironment(const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) continue;
    char* current = *e + prefix.size();
    // The strings of the initial environment lie back to back, so a longer value would run into
    // the next entry. With equal lengths the copy also leaves the terminating NUL where it is.
    if (std::strlen(current) != value.size()) return false;
    std::memcpy(current, value.data(), value.size());
    return true;
  }
  return false;
}

}  // namespace qv::platform
