#pragma once
// The worker's start-up entry: prints the banner, parses the process
// arguments, moves every "--" flag into the command-configuration record and
// the shared records in a fixed order, and hands the positional arguments to
// the older forms' pass, which ends by letting start-up go on.

#include <functional>
#include <string>

#include "config/AccessKey.hpp"
#include "config/AppCompatibility.hpp"
#include "config/ArgParser.hpp"

namespace qv {

struct Context;

class ArgumentProcessor {
 public:
  using Done = std::function<void()>;

  // The key the flags give goes through `keys`.
  ArgumentProcessor(Context& ctx, AccessKeyDoor& keys);

  // Runs once per worker; `next` runs when start-up may go on, never when the
  // process is ending.
  void processArgs(Done next);
  // Applies a local identifier; false when the process is ending.
  bool setLocalIdentifier(const std::string& identifier);
  // "--local-identifier" was given with an empty value.
  bool noLocalIdentifier() const { return noLocalIdentifier_; }
  void toggleOnlyGantrel();

  QvAppCompatibility& appCompat() { return app_; }

 private:
  // The "--" flags in their order; false when the process is ending.
  bool applyFlags(const ParseResult& parsed);
  void applyProxyFlags(const ParseResult& parsed);
  void applyHostFilters(const ParseResult& parsed);
  void printContainerNotices();

  Context& ctx_;
  AccessKeyDoor& keys_;
  QvAppCompatibility app_;
  bool noLocalIdentifier_ = false;
  // A fatal exit is under way: nothing more of start-up runs.
  bool ending_ = false;
};

}  // namespace qv
