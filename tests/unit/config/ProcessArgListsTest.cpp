// The argument lists of forks and of the daemon child.

#include <gtest/gtest.h>

#include "config/ProcessArgLists.hpp"

namespace qv {
namespace {

using Args = std::vector<std::string>;

TEST(ForkArguments, WithoutTheWorkerCountForceAndDiagnosticsAndWithOneForkIdentifier) {
  struct Case {
    const char* name;
    Args cmdLine;
    // Passed in by the caller: whether the parent has a usable identifier. When false, leftover
    // empty identifier forms are dropped and a complete "--local-identifier" pair is appended.
    // When true, each form present has its value extended, so "abc" becomes "abc-quorvane-fork-1".
    bool hasIdentifier;
    Args fork1;
  };
  // The executable path is dropped from the front, while a script path such as "/opt/app/index.js"
  // is kept. A value goes with its flag only where the flag takes one: "--parallel-runs 25" loses
  // both words and "--force" just itself. Each spelling is removed once, so a second "--force"
  // survives.
  const std::vector<Case> cases{
      {"no identifier: the forks' own is appended",
       {"/opt/QuorvaneLocal", "--key", "k", "--parallel-runs", "25", "--force", "--verbose"},
       false,
       {"--key", "k", "--verbose", "--local-identifier", "quorvane-fork-1"}},
      {"an identifier gets the stem and index",
       {"/opt/QuorvaneLocal", "--key", "k", "--local-identifier", "abc", "-F"},
       true,
       {"--key", "k", "--local-identifier", "abc-quorvane-fork-1"}},
      {"the alias, the older forms and the \"=\" form carry it too",
       {"/opt/QuorvaneLocal", "--localIdentifier", "abc", "-localIdentifier", "abc", "--local-identifier=abc"},
       true,
       {"--localIdentifier", "abc-quorvane-fork-1", "-localIdentifier", "abc-quorvane-fork-1",
        "--local-identifier=abc-quorvane-fork-1"}},
      {"an identifier given empty counts as none and goes with its value",
       {"/opt/QuorvaneLocal", "k", "--local-identifier", "", "--verbose", "--local-identifier="},
       false,
       {"k", "--verbose", "--local-identifier", "quorvane-fork-1"}},
      {"an identifier form followed by a flag leaves the flag",
       {"/opt/QuorvaneLocal", "-tunnelIdentifier", "--verbose"},
       false,
       {"--verbose", "--local-identifier", "quorvane-fork-1"}},
      {"every removed form takes its value; diagnostics go too",
       {"/opt/QuorvaneLocal", "-parallelRuns", "5", "--parallelRuns", "7", "-force", "--debug-utility", "--debug-url",
        "http://x", "--key", "k"},
       false,
       {"--key", "k", "--local-identifier", "quorvane-fork-1"}},
      {"only the first occurrence of each form goes",
       {"/opt/QuorvaneLocal", "--force", "--force", "--parallel-runs", "3", "--parallel-runs", "4"},
       false,
       {"--force", "--parallel-runs", "4", "--local-identifier", "quorvane-fork-1"}},
      {"a script path stays first",
       {"/opt/app/index.js", "--key", "k"},
       false,
       {"/opt/app/index.js", "--key", "k", "--local-identifier", "quorvane-fork-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forkArgumentList(c.cmdLine, 1, c.hasIdentifier), c.fork1);
  }
}

TEST(ForkArguments, EachForkHasItsOwnIndex) {
  const Args cmdLine{"/opt/QuorvaneLocal", "--key", "k", "--local-identifier", "X"};
  // The identifier's value is the last word of the list here, so looking at the end is enough to
  // see the index.
  EXPECT_EQ(forkArgumentList(cmdLine, 0, true).back(), "X-quorvane-fork-0");
  EXPECT_EQ(forkArgumentList(cmdLine, 8, true).back(), "X-quorvane-fork-8");
  // A form at the end with nothing after it is left alone.
  EXPECT_EQ(filterUnrequiredParamsForForks(UNREQUIRED_FORK_PARAMS(), {"--key", "k", "--parallel-runs"}),
            (Args{"--key", "k"}));
}

TEST(DaemonArguments, ChildListAndTheOperationTheChildRemoves) {
  // The function edits the list it is given: flag and path are both removed and the path is
  // returned.
  Args launcher{"--key", "k", "-errFile", "/tmp/e.err", "--daemon", "start"};
  EXPECT_EQ(takeErrFileArgument(launcher), "/tmp/e.err");
  EXPECT_EQ(launcher, (Args{"--key", "k", "--daemon", "start"}));
  Args noPath{"--key", "k", "-errFile"};
  // Without a path there is nothing to return, but the flag is still removed from the list.
  EXPECT_EQ(takeErrFileArgument(noPath), std::nullopt);
  EXPECT_EQ(noPath, (Args{"--key", "k"}));

  Args argv{"/opt/QuorvaneLocal", "--key", "k", "--daemon", "start"};
  const Args child = daemonChildArgumentList(argv);
  // The daemon operation is kept in the child's list and the marker is added at the very end. The
  // child then strips the operation itself and keeps the marker, as the next check shows.
  EXPECT_EQ(child, (Args{"--key", "k", "--daemon", "start", "-daemonInstance"}));
  EXPECT_EQ(withoutDaemonOperation(child), (Args{"--key", "k", "-daemonInstance"}));
  // "-d" wins over "--daemon"; an operation-less flag goes alone.
  EXPECT_EQ(withoutDaemonOperation({"--daemon", "stop", "-d", "start"}), (Args{"--daemon", "stop"}));
  // A flag at the end of the list has no operation behind it, so only that one word goes.
  EXPECT_EQ(withoutDaemonOperation({"--key", "k", "-d"}), (Args{"--key", "k"}));
  // As with forks, a script path stays in front where an executable path would be dropped.
  EXPECT_EQ(daemonChildArgumentList({"/srv/main.js", "-d", "start"}),
            (Args{"/srv/main.js", "-d", "start", "-daemonInstance"}));
}

}  // namespace
}  // namespace qv
