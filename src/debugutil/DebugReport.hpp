#pragma once
// The console report of the connectivity diagnostics: a header per probe,
// one line per result, and the run's opening and closing lines. Every line
// is printed at level other.

#include <string>
#include <vector>

namespace qv {

class QvLogger;

// What a report line tells.
struct ReportLine {
  enum class Kind {
    Status,     // an answer's status code, or the status of a refusal
    DebugInfo,  // a note on the way ("Connected to proxy")
    Error,      // a failure in words (or as JSON text)
  };
  Kind kind;
  std::string text;
};

class DebugReport {
 public:
  explicit DebugReport(QvLogger& log) : log_(log) {}

  // The header every probe begins with: a rule of "=", "Test Info:" and
  // "Description:" lines.
  void printLineBreakAndTestDetails(const std::string& info, const std::string& description);
  void printTestResults(const ReportLine& line);
  void printStatus(int statusCode) { printTestResults({ReportLine::Kind::Status, std::to_string(statusCode)}); }
  void printDebugInfo(const std::string& note) { printTestResults({ReportLine::Kind::DebugInfo, note}); }
  void printError(const std::string& message) { printTestResults({ReportLine::Kind::Error, message}); }

  // The run's first lines (the URL as given, credentials masked) and its
  // closing rule of "*".
  void printStart(const std::string& shownUrl);
  void printEnd();

  static std::vector<std::string> testDetailsLines(const std::string& info, const std::string& description);
  static std::string resultLine(const ReportLine& line);

 private:
  void printLine(const std::string& text);

  QvLogger& log_;
};

}  // namespace qv
