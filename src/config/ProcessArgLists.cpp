/*
 * Rewrites command-line argument lists for a numbered fork and for a daemon child, and takes
 * single options out of such lists. A fork's list loses the executable's path and the flags in the
 * removal table; then its local identifiers get a per-fork suffix, or are replaced by one made
 * from the fork's index. The functions share no changing state and return new lists, except
 * takeErrFileArgument, which edits the caller's list.
 */
#include "config/ProcessArgLists.hpp"

#include <algorithm>

namespace qv {

namespace {

// The leading "-" joins the stem to a given identifier: "abc" becomes "abc-quorvane-fork-2" for
// index 2.
constexpr const char* FORK_STEM = "-quorvane-fork-";

bool endsWith(const std::string& text, const std::string& tail) {
  // The size is compared first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The executable's path goes, unless it is a script the runtime runs.
std::vector<std::string> withoutExecutable(const std::vector<std::string>& argv) {
  if (argv.empty() || endsWith(argv.front(), ".js")) return argv;
  return {argv.begin() + 1, argv.end()};
}

// The forms that take a local identifier as the next argument, and those that
// carry it after "=".
const std::vector<std::string>& identifierForms() {
  static const std::vector<std::string> forms{"-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier",
                                              "--local-identifier", "--localIdentifier"};
  return forms;
}
const std::vector<std::string>& identifierEqualsForms() {
  static const std::vector<std::string> forms{"--local-identifier=", "--localIdentifier="};
  return forms;
}

bool isIdentifierForm(const std::string& arg) {
  const auto& forms = identifierForms();
  return std::find(forms.begin(), forms.end(), arg) != forms.end();
}

bool isIdentifierEqualsForm(const std::string& arg) {
  for (const auto& f : identifierEqualsForms())
    if (arg.rfind(f, 0) == 0) return true;
  return false;
}

// An argument that can be a flag's value (an empty one included).
bool isValue(const std::string& arg) { return arg.empty() || arg.front() != '-'; }

}  // namespace

const std::vector<FlagRemoval>& UNREQUIRED_FORK_PARAMS() {
  // Each count covers the form itself and, where it is 2, the argument after it.
  static const std::vector<FlagRemoval> table{
      {"-parallelRuns", 2},   {"--parallel-runs", 2}, {"--parallelRuns", 2}, {"-force", 1}, {"--force", 1}, {"-F", 1},
      {"--debug-utility", 1}, {"--debug-url", 2},
  };
  return table;
}

std::vector<std::string> filterUnrequiredParamsForForks(const std::vector<FlagRemoval>& table,
                                                        std::vector<std::string> list) {
  for (const auto& row : table) {
    auto at = std::find(list.begin(), list.end(), row.form);
    if (at == list.end()) continue;
    const size_t from = static_cast<size_t>(at - list.begin());
    // A form at the very end has no value to remove, so its count of 2 is cut to 1 and the erase
    // stays inside the list.
    const size_t count = std::min(row.count, list.size() - from);
    list.erase(at, at + static_cast<std::ptrdiff_t>(count));
  }
  return list;
}

std::vector<std::string> forkArgumentList(const std::vector<std::string>& cmdLineArray, int index,
                                          bool hasLocalIdentifier) {
  auto list = filterUnrequiredParamsForForks(UNREQUIRED_FORK_PARAMS(), withoutExecutable(cmdLineArray));
  const std::string suffix = FORK_STEM + std::to_string(index);
  if (hasLocalIdentifier) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (isIdentifierForm(list[i]) && i + 1 < list.size()) {
        list[i + 1] += suffix;
        // Steps over the value just extended, so that it is not itself read as a form.
        ++i;
      } else if (isIdentifierEqualsForm(list[i])) {
        list[i] += suffix;
      }
    }
    return list;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (isIdentifierForm(list[i])) {
      // An argument starting with "-" is taken for the next flag and kept; anything else, even an
      // empty one, goes with its form.
      if (i + 1 < list.size() && isValue(list[i + 1])) ++i;
      continue;
    }
    if (isIdentifierEqualsForm(list[i])) continue;
    out.push_back(list[i]);
  }
  out.emplace_back("--local-identifier");
  // Drops the stem's leading "-", giving "quorvane-fork-2", so that the value does not look like a
  // flag.
  out.push_back(suffix.substr(1));
  return out;
}

// Removes the first "-errFile" and whatever follows it. A trailing one without a path is removed
// too, but returns nothing, just as when the form is absent.
std::optional<std::string> takeErrFileArgument(std::vector<std::string>& args) {
  auto at = std::find(args.begin(), args.end(), "-errFile");
  if (at == args.end()) return std::nullopt;
  std::optional<std::string> path;
  auto end = at + 1;
  if (end != args.end()) {
    path = *end;
    ++end;
  }
  args.erase(at, end);
  return path;
}

std::vector<std::string> daemonChildArgumentList(const std::vector<std::string>& argv) {
  auto list = withoutExecutable(argv);
  // readOlderForms recognises the daemon child by this form.
  list.emplace_back("-daemonInstance");
  return list;
}

std::vector<std::string> withoutDaemonOperation(std::vector<std::string> args) {
  auto at = std::find(args.begin(), args.end(), "-d");
  // "--daemon" is looked for only when there is no "-d", so one form at most is removed, together
  // with the argument after it: "-d start -v" leaves "-v".
  if (at == args.end()) at = std::find(args.begin(), args.end(), "--daemon");
  if (at == args.end()) return args;
  args.erase(at, at + (at + 1 == args.end() ? 1 : 2));
  return args;
}

}  // namespace qv
