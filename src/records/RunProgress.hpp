#pragma once
// How far this run has come. Each member has one writer: the fatal-exit
// routine prints the version banner once (`versionShown`), the runner marks
// every repeater connection of an allocation open (`startupCompleted`), the
// self-update records its failure (`updateFailed`). The others read it
// through a `const&`.

namespace qv {

struct RunProgress {
  bool versionShown = false;
  bool startupCompleted = false;
  bool updateFailed = false;
};

}  // namespace qv
