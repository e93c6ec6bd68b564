#pragma once
// A worker's records for one test: output captured per stream, the exit
// recorded instead of ending the test.

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/ProcessRecords.hpp"

namespace qv::test {

struct TestContext : ProcessRecords {
  // (fd, line without time stamp) in the order written.
  std::vector<std::pair<int, std::string>> lines;
  std::optional<int> exitCode;
  int exits = 0;

  TestContext() {
    // Catalogue links with hosts of their own, so tests see where each part comes from.
    catalogue = QvErrorCatalogue("docs.example", "web.example", 4242);
    log.follow(cmd);
    log.utcLogging = true;
    log.sink = [this](int fd, std::string_view s) { lines.emplace_back(fd, stripStamp(std::string(s))); };
    process.exitFn = [this](int code) {
      ++exits;
      if (!exitCode) exitCode = code;
    };
  }

  // "<stamp> -- text\n" becomes "text"; colour sequences are kept.
  static std::string stripStamp(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    auto pos = s.find(" GMT -- ");
    if (pos == std::string::npos) return s;
    const std::string colour = s.rfind("\x1b[", 0) == 0 ? s.substr(0, 5) : "";
    return colour + s.substr(pos + 8);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [fd, text] : lines) out.push_back(text);
    return out;
  }
};

}  // namespace qv::test
