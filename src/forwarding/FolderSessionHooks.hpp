#pragma once
// What a connection of the folder server calls on the server that owns it.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qv {

class FolderSession;

class FolderSessionHooks {
 public:
  // The folder being served.
  virtual const std::string& folder() const = 0;
  // Reads up to `into.size()` bytes of the file at `offset` away from the
  // loop; `done` runs on the loop with the error or the count (0 at the
  // end of the file). The caller keeps the file and the buffer alive until
  // then (`done` holds the session).
  virtual void readFile(int fd, uint64_t offset, std::span<uint8_t> into,
                        std::function<void(boost::system::error_code, size_t)> done) = 0;
  // The connection's socket is closed: it is no longer live.
  virtual void finished(FolderSession& session) = 0;

 protected:
  ~FolderSessionHooks() = default;
};

}  // namespace qv
