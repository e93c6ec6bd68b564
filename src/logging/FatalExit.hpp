#pragma once
// The one fatal-exit routine of every process.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

struct Context;

struct ExitRecord {
  std::string message;
  std::optional<std::string> genre;  // "error", "deprecation", "notify"
  std::optional<int> qvErrorCode;
  bool disableHelpSection = false;
};

class QvFatalExit {
 public:
  explicit QvFatalExit(Context& ctx);

  // Prints the banner, the error line and help, reports the failure and ends
  // the process once the report has answered or failed.
  void helpAndExit(ExitRecord record, nlohmann::ordered_json metadata = nlohmann::ordered_json::object());

  // Prints "QuorvaneLocal v8.9" once per process (not in forks).
  void printBannerOnce();

  // The exit code of a catalogue code; codes without an entry take the code
  // of their group, and no code gives 0.
  static int exitCodeFor(std::optional<int> qvErrorCode);

  // Posts the failure report and calls `done` when it has answered or failed.
  // Until events are wired this answers at once.
  std::function<void(const nlohmann::ordered_json& payload, std::function<void()> done)> reportFailure;

 private:
  Context& ctx_;
};

}  // namespace qv
