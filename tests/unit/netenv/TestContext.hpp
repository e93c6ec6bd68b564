#pragma once
// A worker's records for one test, with the console captured.

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "logging/ProcessRecords.hpp"

namespace qv::test {

struct TestContext : ProcessRecords {
  // Every line written, colour sequences and time stamps removed: "fd:text".
  std::vector<std::string> lines;
  std::optional<int> exitCode;

  TestContext() : ProcessRecords({}, 1) {
    log.sink = [this](int fd, std::string_view bytes) {
      std::string text(bytes);
      for (const char* colour : {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[39m"}) {
        for (auto at = text.find(colour); at != std::string::npos; at = text.find(colour)) text.erase(at, 5);
      }
      auto stamp = text.find(" -- ");
      if (stamp != std::string::npos) text = text.substr(stamp + 4);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(std::to_string(fd) + ":" + text);
    };
    process.exitFn = [this](int code) { exitCode = code; };
  }

  std::string joined() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

}  // namespace qv::test
