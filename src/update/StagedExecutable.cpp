/*
 * Owns one temporary file from its creation to its rename over the target. The calls go in the
 * order create, write, install; written_ and the descriptor enforce it, and a step out of turn
 * gets bad_file_descriptor. While tempPath_ is set the object is responsible for deleting that
 * file, so install and moves clear it, and the destructor cleans up whatever was not installed.
 */
#include "update/StagedExecutable.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/System.hpp"

namespace qv {

namespace {

// Must be called straight after the failing call, before anything else can change errno.
boost::system::error_code lastSystemError() { return {errno, boost::system::system_category()}; }

// "/opt/app/tool" gives "/opt/app", "/tool" gives "/", and a bare "tool" gives the current folder.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

boost::system::error_code StagedExecutable::create(const std::string& targetPath, StagedExecutable& out) {
  // An object used again first removes the file it still holds, which would otherwise be left
  // behind.
  out.discard();
  std::string name = targetPath + ".update-XXXXXX";
  // Close-on-exec: processes started meanwhile must not hold the file open
  // for writing, which would keep it from being run.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return lastSystemError();
  out.targetPath_ = targetPath;
  out.tempPath_ = std::move(name);
  out.fd_ = fd;
  out.written_ = false;
  return {};
}

// The member initializers have already set fd_ to -1 and the path empty, so the discard inside the
// assignment finds nothing to remove.
StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept { *this = std::move(other); }

StagedExecutable& StagedExecutable::operator=(StagedExecutable&& other) noexcept {
  if (this != &other) {
    discard();
    targetPath_ = std::move(other.targetPath_);
    tempPath_ = std::move(other.tempPath_);
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    // A moved-from string may keep its text; without the clear, the source's destructor could
    // delete the file now owned here.
    other.tempPath_.clear();
  }
  return *this;
}

StagedExecutable::~StagedExecutable() { discard(); }

void StagedExecutable::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

boost::system::error_code StagedExecutable::write(std::string_view bytes, std::optional<unsigned> mode) {
  if (fd_ < 0) return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastSystemError();
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkostemp creates the file as 0600, so the mode is always set explicitly. With no mode given
  // and a umask of 022, 0666 becomes 0644.
  const unsigned bits = mode ? (*mode & 0777u) : (0666u & ~platform::fileCreationMask());
  if (::fchmod(fd_, static_cast<mode_t>(bits)) != 0) return lastSystemError();
  // Flushed before the rename, so that after a crash the target's name cannot lead to contents
  // that never reached the disk.
  if (::fsync(fd_) != 0) return lastSystemError();
  // The file is closed before it is renamed and run: an executable still
  // open for writing cannot be started.
  const int fd = std::exchange(fd_, -1);
  // fd_ is already -1 here, so discard cannot close the same descriptor number a second time.
  if (::close(fd) != 0) return lastSystemError();
  written_ = true;
  return {};
}

boost::system::error_code StagedExecutable::install() {
  if (!written_ || tempPath_.empty())
    return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
  // On failure tempPath_ stays set, and discard still removes the file.
  if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) return lastSystemError();
  tempPath_.clear();
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folderOf(targetPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new executable is already in place, so a folder that cannot be opened or flushed does not
  // turn the install into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void StagedExecutable::discard() {
  closeFile();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  written_ = false;
}

}  // namespace qv
