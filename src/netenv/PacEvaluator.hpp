#pragma once
// Evaluates PAC scripts: FindProxyForURL(url, host) in a fresh JavaScript
// context with the standard PAC helper functions and `split`.
//
// A PAC file is code from outside, so every evaluation runs away from the
// event loop, on its own heap with a memory cap, and against a deadline.
// At the deadline the caller is answered with a failure and the script is
// stopped: allocations fail from then on, and the interpreter checks the
// deadline every so many instructions (duktape is built with its execution
// time-out check), so a script that loops without allocating ends as well.
// While an overrun script is being stopped another thread serves the queue,
// up to a bound; the overrun thread is counted back once it is free.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

struct Settings;

struct PacLimits {
  std::chrono::milliseconds deadline{5000};
  size_t memoryLimit = 64u << 20;  // bytes per evaluation heap
  size_t threads = 2;
  // Extra threads started while overrun evaluations are being stopped; past
  // this many, evaluations wait for a thread to come back.
  size_t maxOverrunThreads = 4;

  static PacLimits fromSettings(const Settings& settings);
};

// What the helper functions see of the system. The defaults use the system
// resolver, the machine's interfaces and the clock; tests replace them.
struct PacSystem {
  // The IPv4 address of a name (or of an address text), nothing when it does not resolve.
  std::function<std::optional<std::string>(const std::string& host)> resolve;
  std::function<std::string()> myIpAddress;
  std::function<std::chrono::system_clock::time_point()> now;
};
PacSystem systemPacSystem();

inline constexpr const char* PAC_TIMED_OUT = "PAC evaluation timed out";

struct PacResult {
  std::optional<std::string> error;  // set when the evaluation failed
  std::string answer;                // FindProxyForURL's answer otherwise
};

// Runs one evaluation on the calling thread (no deadline of its own beyond
// the allocation cut-off). The evaluator below calls it on its threads.
PacResult evaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                            const PacSystem& system, size_t memoryLimit,
                            std::chrono::steady_clock::time_point deadline);

// The script's syntax error, nothing when it compiles. Nothing of the script runs.
std::optional<std::string> checkPacSyntax(const std::string& script, size_t memoryLimit = PacLimits{}.memoryLimit);

class PacEvaluator {
 public:
  explicit PacEvaluator(boost::asio::io_context& io, PacLimits limits = {}, PacSystem system = systemPacSystem());
  ~PacEvaluator();
  PacEvaluator(const PacEvaluator&) = delete;
  PacEvaluator& operator=(const PacEvaluator&) = delete;

  // Evaluates FindProxyForURL(url, host) of the script; `done` runs on the
  // loop with the answer or the failure (an overrun deadline included).
  void findProxyForURL(std::string script, std::string url, std::string host, std::function<void(PacResult)> done);

  struct Pool;

 private:
  boost::asio::io_context& io_;
  PacLimits limits_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace qv
