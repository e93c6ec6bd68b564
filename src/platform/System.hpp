#pragma once
// Facts about the running process and its environment.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Absolute path of the running executable.
std::string executablePath();
// Folder of the running executable, without a trailing "/".
std::string executableDir();

std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// The whole environment as "NAME=value" entries, in the process's order.
std::vector<std::string> environmentEntries();
// Sets or replaces NAME in a list of "NAME=value" entries.
void putEntry(std::vector<std::string>& entries, const std::string& name, const std::string& value);

// Platform name and processor architecture as the program reports them
// ("linux", "x64").
std::string platformName();
std::string architectureName();

std::string currentWorkingDir();

// The permission bits a new file loses (the process's umask), read without
// changing it; 022 when the system does not tell.
unsigned fileCreationMask();

// Writes all of `bytes` to a descriptor, going on after interruptions.
// False (with errno set) when the descriptor refuses them.
bool writeAll(int fd, std::string_view bytes);

// A small file read whole: the settings and flags files. A file larger than
// the cap is not read past it (a wrong file named by mistake can be huge),
// and a pipe or device is opened without blocking, so it gives what it holds
// at once rather than hanging the start-up.
struct SmallFile {
  enum class Status { Read, Missing, Denied, TooLarge, Failed };
  Status status = Status::Failed;
  std::string text;
};
SmallFile readSmallFile(const std::string& path, size_t maxBytes);

// Container detection: the file "/.dockerenv" exists, or the process's cgroup
// file mentions docker. The paths are parameters so tests can point them elsewhere.
class QvSandboxDetector {
 public:
  explicit QvSandboxDetector(std::string dockerEnvPath = "/.dockerenv", std::string cgroupPath = "/proc/self/cgroup");
  bool hasDockerEnv() const;
  bool hasDockerCGroup() const;
  bool isDocker() const { return hasDockerEnv() || hasDockerCGroup(); }
  bool isSandboxed() const { return isDocker(); }

 private:
  std::string dockerEnvPath_;
  std::string cgroupPath_;
};

}  // namespace qv::platform
