#pragma once
// The argument lists of the processes a worker starts: its forks and its
// daemon child.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// A form to remove from an argument list, with the number of elements it
// takes (itself included).
struct FlagRemoval {
  std::string form;
  size_t count;
};

// The worker-count, force and diagnostics flags, which a fork must not repeat.
const std::vector<FlagRemoval>& UNREQUIRED_FORK_PARAMS();

// Removes, in the table's order, the first occurrence of each form together
// with its elements.
std::vector<std::string> filterUnrequiredParamsForForks(const std::vector<FlagRemoval>& table,
                                                        std::vector<std::string> list);

// The argument list of fork `index` from the worker's `cmdLineArray`
// (executable path first): without the executable path, the flags above,
// and with exactly one local identifier, which carries the forks' reserved
// stem: the worker's own with "-quorvane-fork-<index>" appended, or
// "quorvane-fork-<index>" when the worker has none.
std::vector<std::string> forkArgumentList(const std::vector<std::string>& cmdLineArray, int index,
                                          bool hasLocalIdentifier);

// Takes "-errFile" and the path after it out of `args`; the path, when given.
std::optional<std::string> takeErrFileArgument(std::vector<std::string>& args);

// The daemon child's argument list from the launcher's (executable path
// first): without the path, with "-daemonInstance" appended. The daemon flag
// and its operation stay; the child removes them itself.
std::vector<std::string> daemonChildArgumentList(const std::vector<std::string>& argv);

// The daemon child's own arguments without "-d" (or, when there is none,
// "--daemon") and the operation after it.
std::vector<std::string> withoutDaemonOperation(std::vector<std::string> args);

}  // namespace qv
