/*
 * Answers questions about the running process from the kernel and the C library: its executable,
 * environment, working directory, umask and signs of a container. Beside these stand two
 * descriptor helpers, one reading a small file and one writing a whole buffer. Nothing is cached,
 * so each call sees the state of that moment. A look-up that fails says so in its result, as an
 * empty string, nullopt, a status or a fixed default.
 */
#include "platform/System.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qv::platform {

SmallFile readSmallFile(const std::string& path, size_t maxBytes) {
  SmallFile file;
  auto failure = [](int error) {
    if (error == ENOENT) return SmallFile::Status::Missing;
    return error == EACCES || error == EPERM ? SmallFile::Status::Denied : SmallFile::Status::Failed;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    file.status = failure(errno);
    return file;
  }
  file.status = SmallFile::Status::Read;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.status = failure(errno);
      break;
    }
    if (n == 0) break;
    file.text.append(buf, static_cast<size_t>(n));
    // Tested after each block, so a file of exactly maxBytes is accepted and at most one buffer
    // (16384 bytes) beyond the cap is ever held.
    if (file.text.size() > maxBytes) {
      file.status = SmallFile::Status::TooLarge;
      break;
    }
  }
  ::close(fd);
  // Drops a partial read, so text is filled only with status Read. An empty file is also Read, so
  // the status and not the text tells it from a missing one.
  if (file.status != SmallFile::Status::Read) file.text.clear();
  return file;
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::string executableDir() {
  std::string path = executablePath();
  auto slash = path.rfind('/');
  // "/opt/qv/app" gives "/opt/qv" and "/app" gives "/". The empty path of a failed look-up has no
  // slash and gives the current folder.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change of the environment may invalidate the pointer getenv
  // returned.
  return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Replaces the first entry of that name where it stands, keeping the list's order, and appends
// when there is none. The "=" in the prefix keeps "PATH" from matching "PATHEXT=x".
void putEntry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  entries.push_back(prefix + value);
}

std::string platformName() { return "linux"; }

// Translates the kernel's machine names, so "aarch64" becomes "arm64". A name without a
// translation is passed on unchanged, and "x64" is assumed when uname fails.
std::string architectureName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "x64";
  std::string m = u.machine;
  if (m == "x86_64") return "x64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "ia32";
  return m;
}

std::string currentWorkingDir() {
  char buf[4096];
  // Also fails, giving an empty string, when the folder has been removed or its path does not fit
  // the buffer.
  if (::getcwd(buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

unsigned fileCreationMask() {
  // Setting the mask to read it would race with files created elsewhere in
  // the process; /proc tells it as an octal number.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      // stoul skips the tab after the label and reads base 8: "Umask:\t0022" gives 022, which is
      // 18 in decimal. Text that is no number throws and leads to the default below.
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

QvSandboxDetector::QvSandboxDetector(std::string dockerEnvPath, std::string cgroupPath)
    : dockerEnvPath_(std::move(dockerEnvPath)), cgroupPath_(std::move(cgroupPath)) {}

bool QvSandboxDetector::hasDockerEnv() const {
  struct stat st {};
  return ::stat(dockerEnvPath_.c_str(), &st) == 0;
}

bool QvSandboxDetector::hasDockerCGroup() const {
  std::ifstream in(cgroupPath_, std::ios::binary);
  // An unreadable cgroup file counts as no container, so the answer then rests on hasDockerEnv
  // alone.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find("docker") != std::string::npos;
}

// write may take fewer bytes than offered, so pointer and count advance by what it took: of 10
// bytes with 4 taken, the next call offers the last 6. After a false result part of the bytes may
// already be written. A full non-blocking descriptor also gives false, since only EINTR is
// retried.
bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qv::platform
