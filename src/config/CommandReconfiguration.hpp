#pragma once
// Re-configuration of a running worker from a command-line text (the
// dashboard's configure request): the re-configurable settings go back to
// their defaults, the text is parsed and applied as start-up applies its
// flags (ApplyFlags), checked without ending the process (the problems are
// returned, the first one becomes the request's answer), post-processed,
// and the argument list from which forks are started is rebuilt from the
// new settings.
//
// A configure request does the first steps on a draft (`Draft`, a copy of
// the settings) and takes it at once with `commit` when every step passed;
// post-processing, the routes and the rebuilt argument list follow on the
// live settings.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/AccessKey.hpp"
#include "config/ArgParser.hpp"
#include "config/SettingsDraft.hpp"
#include "records/Context.hpp"

namespace qv {

// One finding of the checks: the message the user sees and, where the
// catalogue has an entry for it, its code.
struct ReconfigurationProblem {
  std::string message;
  std::optional<int> code;

  bool operator==(const ReconfigurationProblem&) const = default;
};

// What re-configuration calls in the layers above; the Worker provides it.
class ReconfigurationHooks {
 public:
  using Done = std::function<void()>;
  // Puts the process's own traffic back on direct connections.
  virtual void resetRouting() = 0;
  // Reads and compiles a PAC file; false when it cannot.
  virtual bool compilePacFile(const std::string& path) = 0;
  // Sends a dashboard event (the name without its prefix).
  virtual void sendDashboardEvent(std::string name, nlohmann::ordered_json data) = 0;
  // Adds the system's CA certificates to outgoing TLS ("--use-system-installed-ca").
  virtual void addSystemCA() = 0;
  // Runs the connectivity diagnostics, then `done`.
  virtual void runDiagnostics(Done done) = 0;
  // Installs the outgoing routing for `proxy` without ending the process on
  // a failure; `done` gets the failure's text, or nothing.
  virtual void installProxyRouting(std::function<void(std::optional<std::string> failure)> done) = 0;

 protected:
  ~ReconfigurationHooks() = default;
};

class CommandReconfiguration {
 public:
  class Draft;

  // The key of a command-line text, and its reset, go through `keys`.
  CommandReconfiguration(Context& ctx, AccessKeyDoor& keys, ReconfigurationHooks& hooks);

  // A copy of the re-configurable settings as they are.
  SettingsDraft draft() const;
  // Takes a draft: the switches, host filters, command-line record and
  // repeater settings replaced at once, the key through its door once.
  void commit(SettingsDraft draft);
  // What settles after a commit. A PAC file's route is in place: the file
  // becomes the proxy.
  void pacFileRouted(const std::string& path);
  // It could not be installed: the PAC file setting goes back to `kept`.
  void pacFileRefused(std::optional<std::string> kept);
  // The folder server, started again on a new folder, listens on `port`.
  void folderServerListens(int port);

  void resetLocalAccessKey();
  // Removes the first "--" form of every table flag (with its value) from
  // `cmdLineArray`; other spellings and later occurrences stay.
  void clearCommandLineArray();
  // The re-configurable settings back to their defaults: the records only
  // (on a draft, so that a request found wrong afterwards changes nothing).
  void resetConfiguration();
  // The process's own traffic back on direct connections, once a new
  // configuration is taken.
  void resetRouting();
  // Applies a command-line text split at single blanks, as start-up applies
  // its flags (ApplyFlags), but only the re-configurable settings: no older
  // single-dash forms, and the key is taken as typed.
  void initViaCLI(const std::string& text);
  // The checks of the applied text, in their order; nothing ends the process.
  std::vector<ReconfigurationProblem> validateCliArgs();
  // The servers of "--only" (host,port,ssl triples); the problem of the
  // first invalid group, with its catalogue lines printed.
  std::optional<ReconfigurationProblem> setUpHostOnlyConfig(const std::string& hostOnly);
  // Compiles the PAC file once.
  std::optional<ReconfigurationProblem> validatePacFile();
  // Logging switches, title, log file and the proxy routing of the applied
  // text; `done` runs once the routing is in place (or has failed).
  void postProcess(ReconfigurationHooks::Done done = {});
  // Appends the flags rebuilt from the current settings to `cmdLineArray`.
  void populateCommandLineArray();
  // The process title again, every secret masked.
  void redactProcessTitle();

  // A command-line text as events show it: every secret masked.
  static std::string maskedText(const std::string& text);

 private:
  void applyLogFile();

  Context& ctx_;
  AccessKeyDoor& keys_;
  ReconfigurationHooks& hooks_;
};

// A configure request's settings while they are built and checked. The
// operations above run on a copy of the live settings: a Context whose
// config records are the draft's (the loop, the settings file, the run's
// identity, the logger and the process stay the live ones) and a key door
// of the draft's own, so that nothing live changes before `commit` and a
// dropped draft leaves no trace. Events sent on the way mask the draft's
// secrets too, as they mask the live ones.
class CommandReconfiguration::Draft final : AccessKeyDoor, ReconfigurationHooks {
 public:
  explicit Draft(CommandReconfiguration& live);
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  SettingsDraft& settings() { return settings_; }
  const SettingsDraft& settings() const { return settings_; }

  void clearCommandLineArray() { steps_.clearCommandLineArray(); }
  void resetConfiguration() { steps_.resetConfiguration(); }
  void initViaCLI(const std::string& text) { steps_.initViaCLI(text); }
  std::vector<ReconfigurationProblem> validateCliArgs() { return steps_.validateCliArgs(); }

  // The secrets the draft holds (key, proxy credentials), to be masked in
  // what leaves the process before it is taken.
  std::vector<std::string> secrets() const;

 private:
  const AccessKey& accessKey() const override { return settings_.key; }
  void setAccessKey(AccessKey key) override { settings_.key = std::move(key); }
  bool compilePacFile(const std::string& path) override;
  void sendDashboardEvent(std::string name, nlohmann::ordered_json data) override;
  // Routes, certificates and diagnostics follow the live settings after a
  // commit; a draft never asks for them.
  void resetRouting() override;
  void addSystemCA() override;
  void runDiagnostics(Done done) override;
  void installProxyRouting(std::function<void(std::optional<std::string> failure)> done) override;

  CommandReconfiguration& live_;
  SettingsDraft settings_;
  Context ctx_;
  CommandReconfiguration steps_;
};

// Why an "--only" group was refused: its port or host, or its ssl value,
// and that value as given.
struct OnlyGroupFault {
  enum class Part { PortOrHost, Ssl };
  Part part;
  std::string given;
};
// The servers of an "--only" list (host,port,ssl triples) into `servers`
// and, at each group's index, `localHosts`; the fault of the first invalid
// group. Prints nothing: each caller says it in its own words.
std::optional<OnlyGroupFault> setUpOnlyServers(const std::string& hostOnly, CommandConfigs& configs,
                                               RepeaterConfig& repeaterConfig);

// The host part of an "--only" item: no leading scheme, no path, no port;
// "*" alone (every host) becomes a blank.
std::string onlyItemHost(std::string host);
// A host of an "--only" item that may be forwarded: none of ? [ ] + { },
// and a "*" only as the "*." that opens it.
bool isValidOnlyItemHost(const std::string& host);

}  // namespace qv
