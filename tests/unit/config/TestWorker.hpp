#pragma once
// A worker's records and start-up entry, with output, exit and failure
// reports captured, for running the command-line processing in a test.

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/StartupRecorder.hpp"
#include "config/ArgumentProcessor.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/HelpText.hpp"
#include "logging/ProcessRecords.hpp"
#include "session/SessionKey.hpp"

namespace qv::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TestWorker : ProcessRecords {
  SessionKey keys;
  // The later steps only record and go on, unless a test puts the worker's
  // own checks (`validation`) in their place.
  StartupRecorder steps;
  StartupValidation validation{ctx, keys.accessKey(), steps};
  ArgumentProcessor args{ctx, keys, steps.steps(), steps};

  std::string out;
  std::string err;
  std::optional<int> exitCode;
  std::vector<nlohmann::ordered_json> failureReports;
  bool continued = false;

  explicit TestWorker(std::vector<std::string> arguments, std::string executablePath = "/opt/qv/QuorvaneLocal")
      : ProcessRecords({}, 1) {
    identify(std::move(arguments), std::move(executablePath));
    process.exitFn = [this](int code) {
      if (!exitCode) exitCode = code;
      io.stop();
    };
    log.sink = [this](int fd, std::string_view bytes) { (fd == 2 ? err : out) += bytes; };
    fatal.reportFailure = [this](const nlohmann::ordered_json& payload, std::function<void()> done) {
      failureReports.push_back(payload);
      done();
    };
    env.loadEnv(repeaterConfig, identity);
    installUsageText(ctx, fatal);
  }

  // Runs the start-up entry until the process would end or rest.
  TestWorker& run() {
    args.processArgs([this] { continued = true; });
    io.run();
    return *this;
  }

  const CommandConfigs& cc() const { return cmd.commandConfigs; }
  const AccessKey& key() const { return keys.accessKey(); }
  std::string all() const { return out + err; }
};

}  // namespace qv::test
