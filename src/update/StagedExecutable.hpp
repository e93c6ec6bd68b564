#pragma once
// A new executable written beside the one it replaces and put in its place
// in one step: a temporary file in the same folder, written, given its mode
// and flushed to disk, then renamed over the old path. At every moment the
// path holds either the old executable or the whole new one; a run that is
// interrupted leaves the old one (and at most the temporary file).

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class StagedExecutable {
 public:
  // Creates an empty temporary file next to `targetPath` (its name is the
  // target's with ".update-" and six random characters appended). Fails
  // with the system's error, as for a folder without write permission.
  static boost::system::error_code create(const std::string& targetPath, StagedExecutable& out);

  StagedExecutable() = default;
  StagedExecutable(StagedExecutable&& other) noexcept;
  StagedExecutable& operator=(StagedExecutable&& other) noexcept;
  StagedExecutable(const StagedExecutable&) = delete;
  StagedExecutable& operator=(const StagedExecutable&) = delete;
  // Removes the temporary file unless it was installed.
  ~StagedExecutable();

  // Writes the bytes, sets the mode (none: a new file's default, 0666 less
  // the process's umask), flushes the file to disk and closes it.
  boost::system::error_code write(std::string_view bytes, std::optional<unsigned> mode);
  // Renames the written file over the target, then flushes the folder.
  boost::system::error_code install();
  // Removes the temporary file (nothing after install()).
  void discard();

  const std::string& path() const { return tempPath_; }
  const std::string& targetPath() const { return targetPath_; }

 private:
  void closeFile();

  std::string targetPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool written_ = false;
};

}  // namespace qv
