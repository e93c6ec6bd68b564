#include "debugutil/DebugReport.hpp"

#include "logging/QvLogger.hpp"

namespace qv {

namespace {
constexpr size_t RULE_WIDTH = 49;
}  // namespace

// Lines go out as they are: a URL's "%" must not read as a format.
void DebugReport::printLine(const std::string& text) { log_.print(QvLogLevel::Other, text); }

std::vector<std::string> DebugReport::testDetailsLines(const std::string& info, const std::string& description) {
  return {std::string(RULE_WIDTH, '='), "Test Info:   " + info, "Description: " + description};
}

std::string DebugReport::resultLine(const ReportLine& line) {
  // Labels padded to one width, then one blank before the value.
  switch (line.kind) {
    case ReportLine::Kind::Status:
      return "Status:      " + line.text;
    case ReportLine::Kind::DebugInfo:
      return "Debug Info:  " + line.text;
    case ReportLine::Kind::Error:
      return "Error:       " + line.text;
  }
  return line.text;
}

void DebugReport::printLineBreakAndTestDetails(const std::string& info, const std::string& description) {
  for (const auto& text : testDetailsLines(info, description)) printLine(text);
}

void DebugReport::printTestResults(const ReportLine& line) { printLine(resultLine(line)); }

void DebugReport::printStart(const std::string& shownUrl) {
  printLine("Quorvane Local Debug Utility");
  printLine("Found debug url: " + shownUrl);
}

void DebugReport::printEnd() { printLine(std::string(RULE_WIDTH, '*')); }

}  // namespace qv
