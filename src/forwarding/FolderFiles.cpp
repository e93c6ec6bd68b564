#include "forwarding/FolderFiles.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace qv {

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Errors that mean "there is nothing under that name"; any other error of
// an existing file is a failure to read it.
bool meansMissing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP; }

FolderFile folderResult(FolderFile::Kind kind) {
  FolderFile f;
  f.kind = kind;
  return f;
}

FolderFile missingOrFailed(int err) {
  return folderResult(meansMissing(err) ? FolderFile::Kind::NotFound : FolderFile::Kind::Failed);
}

bool realPathOf(const std::string& path, std::string& out, int& err) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    err = errno;
    return false;
  }
  out = resolved.get();
  return true;
}

// `real` is the folder itself or lies below it, and no part below the
// folder is hidden.
bool servableBelow(const std::string& folderReal, const std::string& real) {
  if (real == folderReal) return true;
  const std::string prefix = folderReal == "/" ? "/" : folderReal + "/";
  if (real.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest(real);
  rest.remove_prefix(prefix.size());
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start && rest[start] == '.') return false;
    start = end + 1;
  }
  return true;
}

// Opens a regular file whose real path was checked, and makes sure the file
// opened is the one checked (a part of the path replaced by a link in
// between is refused). Non-blocking, so that a FIFO put in its place cannot
// hold the loop.
FolderFile openCheckedFile(const std::string& real) {
  FileHandle file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return missingOrFailed(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return missingOrFailed(errno);
  if (!S_ISREG(st.st_mode)) return folderResult(FolderFile::Kind::NotFound);
  char opened[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(file.get());
  const ssize_t n = ::readlink(link.c_str(), opened, PATH_MAX);
  if (n < 0 || std::string_view(opened, static_cast<size_t>(n)) != real)
    return folderResult(FolderFile::Kind::NotFound);
  FolderFile f;
  f.kind = FolderFile::Kind::File;
  f.file = std::move(file);
  f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

// A name inside the folder (already free of "." and ".." parts): resolved,
// confined, and opened when it is a regular file. A folder is not opened:
// its real path goes to `folderFound` and the result is NotFound.
FolderFile openInFolder(const std::string& folderReal, const std::string& path, std::string& folderFound) {
  std::string real;
  int err = 0;
  if (!realPathOf(path, real, err)) return missingOrFailed(err);
  if (!servableBelow(folderReal, real)) return folderResult(FolderFile::Kind::NotFound);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return missingOrFailed(errno);
  if (S_ISDIR(st.st_mode)) {
    folderFound = real;
    return folderResult(FolderFile::Kind::NotFound);
  }
  if (!S_ISREG(st.st_mode)) return folderResult(FolderFile::Kind::NotFound);
  return openCheckedFile(real);
}

// Browsers read a leading "//" (or "/\") as the start of another host's address.
std::string collapseLeadingSlashes(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  return "/" + std::string(path.substr(i));
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool decodeRequestPath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      const int hi = hexDigitValue(raw[i + 1]);
      const int lo = hexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

FolderFile findFolderFile(const std::string& folder, std::string_view rawPath, std::string_view query) {
  std::string decoded;
  if (rawPath.empty() || rawPath.front() != '/' || !decodeRequestPath(rawPath, decoded))
    return folderResult(FolderFile::Kind::NotFound);

  // The parts of the path: "." and empty parts name nothing, ".." would
  // climb, and a hidden name is never served.
  std::vector<std::string_view> parts;
  std::string_view rest(decoded);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part.front() == '.') return folderResult(FolderFile::Kind::NotFound);
    parts.push_back(part);
  }
  const bool asFolder = decoded.back() == '/';

  std::string folderReal;
  int err = 0;
  if (!realPathOf(folder, folderReal, err)) return missingOrFailed(err);
  std::string path = folderReal;
  for (auto part : parts) {
    if (path.back() != '/') path += '/';
    path += part;
  }

  std::string folderPath;
  FolderFile found = openInFolder(folderReal, path, folderPath);
  if (folderPath.empty()) {
    // A file asked for as a folder ("/a.txt/") is not there.
    if (found.kind == FolderFile::Kind::File && asFolder) return folderResult(FolderFile::Kind::NotFound);
    found.name = parts.empty() ? std::string() : std::string(parts.back());
    return found;
  }
  if (!asFolder) {
    FolderFile r = folderResult(FolderFile::Kind::Redirect);
    r.location = collapseLeadingSlashes(rawPath) + "/" + std::string(query);
    return r;
  }
  bool failed = false;
  for (const char* index : FOLDER_INDEX_FILES) {
    std::string notAFile;
    FolderFile f = openInFolder(folderReal, folderPath + (folderPath == "/" ? "" : "/") + index, notAFile);
    if (f.kind == FolderFile::Kind::File) {
      f.name = index;
      return f;
    }
    failed = failed || f.kind == FolderFile::Kind::Failed;
  }
  return folderResult(failed ? FolderFile::Kind::Failed : FolderFile::Kind::NotFound);
}

}  // namespace qv
