#pragma once
// Which file of the tested folder a request path names. Remote browsers
// reach the folder server through the tunnel, so the path is outside input:
// nothing outside the folder is ever opened (no "..", encoded or not, no
// symbolic link that leads out, no NUL), hidden files and folders (names
// that begin with ".") are never served, and a folder is served only
// through its index file.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct FolderFile {
  enum class Kind {
    File,      // `file` is open for reading, `size` bytes
    Redirect,  // a folder asked for without its final "/": `location`
    NotFound,  // nothing the server may serve under that path
    Failed,    // the file exists but could not be read
  };
  Kind kind = Kind::NotFound;
  FileHandle file;
  uint64_t size = 0;
  // The name the file is served under (the last part of the request path,
  // or the index file's name): its extension gives the content type.
  std::string name;
  std::string location;
};

// The folder's index files, in the order they are tried.
inline constexpr const char* FOLDER_INDEX_FILES[] = {"index.html", "index.htm"};

// Looks up the request target's path (percent-encoded, without the query)
// under `folder`; `query` (with its "?", or empty) is kept on a redirect.
FolderFile findFolderFile(const std::string& folder, std::string_view rawPath, std::string_view query = {});

// The request path with its percent-encoding undone; false when an escape is
// malformed or decodes to NUL.
bool decodeRequestPath(std::string_view raw, std::string& out);

}  // namespace qv
