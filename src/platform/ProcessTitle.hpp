#pragma once
// The process title that `ps` and /proc/<pid>/cmdline show.

#include <string>

namespace qv::platform {

// Remembers the argument area; call once from main() before anything reads argv.
// The arguments themselves are copied first, so argv stays readable afterwards
// only through the copy the caller made.
void initProcessTitle(int argc, char** argv);

// Rewrites the argument area (truncated to the space the original arguments
// took) and the thread name.
void setProcessTitle(const std::string& title);

}  // namespace qv::platform
