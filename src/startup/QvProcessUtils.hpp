#pragma once
// Finding the program's other running processes and ending them: "--force",
// the daemon stop and the instance counts sent with the request for forks.
//
// Every instance hides its key in its process title, so an instance is
// recognised by a fingerprint of its key that it publishes in its own
// environment (readable only by the same user), never by the key itself.
// Only processes of the same user that run this program are considered.

#include <sys/types.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include "logging/QvLogger.hpp"
#include "platform/ProcessList.hpp"

#include "logging/QvLogger.hpp"
#include "session/QvConnectionManager.hpp"

namespace qv {

// The environment variable through which each worker publishes the
// fingerprint of its key. The supervisor gives its worker a placeholder of
// the fingerprint's length, which the worker overwrites once it knows its key.
inline constexpr const char* KEY_FINGERPRINT_ENV = "QUORVANE_KEY_FINGERPRINT";

// A search among the program's other processes.
struct ProcessQuery {
  // Instances started with this access key (an empty key selects nothing).
  std::optional<std::string> key;
  // Words that the command line must hold as whole words.
  std::vector<std::string> words;
  // Texts that spare a process whose command line holds one of them.
  std::vector<std::string> excluded;
};

// The searching process: it and its supervisor are never selected.
struct SearchScope {
  pid_t self = 0;
  std::optional<pid_t> supervisor;
  uid_t uid = 0;
  // The base name and the file identity of this program's executable.
  std::string executableName;
  std::optional<std::pair<dev_t, ino_t>> executableId;

  static SearchScope ofThisProcess();
};

// The fingerprint of a key (64 hexadecimal digits) and the placeholder of the
// same length that no fingerprint equals.
std::string keyFingerprint(const std::string& key);
std::string unpublishedFingerprint();
// Publishes the fingerprint of this process's key (the placeholder without a
// key) where the user's other instances can read it, and where the forks and
// daemon children this process starts inherit it.
void publishKeyFingerprint(const std::optional<std::string>& key);

// Whether `word` stands in `line` as a whole word: not preceded or followed
// by a letter, digit or underscore.
bool holdsWord(std::string_view line, std::string_view word);
// The ids of the processes the query selects. With exactly one filter (the
// key or a single word), processes started with a local identifier are spared.
std::vector<pid_t> selectProcesses(const std::vector<platform::ProcessInfo>& processes, const ProcessQuery& query,
                                   const SearchScope& scope);

// What ending the selected processes came to.
struct KillOutcome {
  bool anySelected = false;
  // Those still there when the wait gave up.
  std::vector<pid_t> stillRunning;
};

// Ending the user's other instances ("--force", "--daemon stop").
class InstanceStopper {
 public:
  // Called once: with an error when the search failed, else with the outcome.
  using KillDone = std::function<void(boost::system::error_code, const KillOutcome&)>;
  // Ends the processes the query selects, sparing `spare`, and reports once
  // they are all gone or the wait has passed.
  virtual void findAndKill(ProcessQuery query, std::vector<pid_t> spare, KillDone done) = 0;

 protected:
  ~InstanceStopper() = default;
};

class QvProcessUtils final : public InstanceStopper {
 public:
  QvProcessUtils(boost::asio::io_context& io, QvLogger& log);

  // Runs the search.
  boost::system::error_code getProcesses(const ProcessQuery& query, std::vector<pid_t>& out) const;
  // The same; a failed search is logged and selects nothing.
  std::vector<pid_t> getProcesses(const ProcessQuery& query) const;
  // SIGTERM to each, failures ignored.
  static void killTunnels(const std::vector<pid_t>& pids);
  // Ends the selected processes, sparing `spare`, and reports once they are
  // all gone or `killWait` has passed (naming those still running then).
  void findAndKill(ProcessQuery query, std::vector<pid_t> spare, KillDone done) override;
  // The other instances that are not forks, and all of them.
  InstanceCounts countInstances() const;

  // The process table; tests replace it.
  std::function<boost::system::error_code(std::vector<platform::ProcessInfo>&)> listProcesses;
  SearchScope scope;
  std::chrono::milliseconds killWait{5000};
  std::chrono::milliseconds killPoll{100};

 private:
  boost::asio::io_context& io_;
  QvLogger& log_;
};

}  // namespace qv
