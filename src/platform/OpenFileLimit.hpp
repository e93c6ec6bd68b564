#pragma once
// The process's limit of open descriptors. Every tunnelled connection holds
// a local socket, and one to the folder server holds both of its ends, so the
// usual soft limit of a desktop session (1024) is reached long before the
// hard one.

#include <cstdint>
#include <string>

namespace qv::platform {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit after the raise
  uint64_t hard = 0;    // the hard limit (what the soft one may reach)
  // Why the soft limit could not be raised; empty when it was, or had no
  // need to be.
  std::string failure;
};

// Raises the soft limit of open descriptors to the hard one (or to the most
// the system allows a process, when the hard limit is unlimited).
OpenFileLimit raiseOpenFileLimit();

}  // namespace qv::platform
