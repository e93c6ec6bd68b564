#pragma once
// The worker's start-up entry: prints the banner, parses the process
// arguments once (the "--" flags and the older single-dash forms), applies
// them to the records (ApplyFlags) and goes on with the settings file, the
// checks and the proxy step, which end by letting start-up go on.

#include <functional>
#include <string>

#include "config/AccessKey.hpp"
#include "config/AppCompatibility.hpp"
#include "config/StartupSteps.hpp"

namespace qv {

struct Context;

// The argument processing, as the runner starts it.
class StartupArguments {
 public:
  using Done = std::function<void()>;
  // Parses and applies the arguments, then the settings file, the checks and
  // the proxy step; `next` runs when start-up may go on, never when the
  // process is ending.
  virtual void processArgs(Done next) = 0;

 protected:
  ~StartupArguments() = default;
};

class ArgumentProcessor final : public StartupArguments {
 public:
  // The key the flags give goes through `keys`; `steps` run once the flags
  // are applied; the app rules send their dashboard events to `dashboard`.
  ArgumentProcessor(Context& ctx, AccessKeyDoor& keys, StartupSteps steps, AppDashboardEvents& dashboard);

  // Runs once per worker.
  void processArgs(Done next) override;
  // "--local-identifier" was given with an empty value.
  bool noLocalIdentifier() const { return noLocalIdentifier_; }

  QvAppCompatibility& appCompat() { return app_; }

 private:
  Context& ctx_;
  AccessKeyDoor& keys_;
  StartupSteps steps_;
  QvAppCompatibility app_;
  bool noLocalIdentifier_ = false;
};

}  // namespace qv
