// Runs a worker as the executable does (its arguments, the settings file
// next to the program, the whole start sequence, its session and local
// forwarding) with a stand-in for the service: no forks are asked for, and
// the tunnel allocation is read from QV_TEST_ALLOCATION (the JSON text of a
// "/proxy/port" answer) and applied by the session.
//
// Calls into parts that do not exist yet are printed as "SEAM <name> <json>"
// lines when QV_TEST_SEAMS is set: "kavrel" (the dashboard's network log),
// "postLogsToMurlox", "pushToTavix".
//
// Standard input takes commands, one per line:
//   stats          prints "SEAM stats {...}": counters, table sizes, memory
//   closeSockets   closes every local connection as the disconnect does
// SIGINT and SIGTERM close the local connections and the repeater
// connections, then end the process with 0.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/System.hpp"
#include "startup/Worker.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace {

using namespace qv;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void printSeam(Context& ctx, const std::string& name, const nlohmann::ordered_json& detail) {
  ctx.log.infoWithoutFormatting("SEAM " + name + " " +
                                detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A worker whose network-log messages are printed as seams when asked, with
// a stand-in for the service: no forks are asked for, the allocation is the
// test's and no stop is told; and without a control interface: several of
// these clients run side by side, and the interface has tests of its own.
class SeamWorker : public Worker {
 public:
  SeamWorker(std::string argv0, std::vector<std::string> args, bool seams)
      : Worker(std::move(argv0), args, Settings::load(platform::executableDir(), args)), seams_(seams) {}

 private:
  void sendWSMsgToKavrel(const nlohmann::ordered_json& message) override {
    if (!seams_) return Worker::sendWSMsgToKavrel(message);
    printSeam(context(), "kavrel", message);
  }
  // The tunnel's, the session's and local forwarding's events and log
  // records.
  void pushToTavix(nlohmann::ordered_json event) override {
    if (!seams_) return Worker::pushToTavix(std::move(event));
    printSeam(context(), "pushToTavix", event);
  }
  void postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) override {
    if (!seams_) return Worker::postLogsToMurlox(std::move(record), std::move(type), std::move(kind), ual);
    printSeam(context(), "postLogsToMurlox", {{"record", record}, {"type", type}, {"kind", kind}, {"ual", ual}});
  }
  void getForks(std::function<void()> done) override { done(); }
  void getPortFromRails(std::function<void()> success) override { applyAllocation(std::move(success)); }
  void sendDisconnectTunnel(std::function<void()> done) override { done(); }
  // Runs as in identifier-only mode.
  void startControlAPI(std::function<void(std::function<void()>)> continuation) override {
    continuation([] {});
  }

  // The service's answer to "/proxy/port", applied by the session itself.
  void applyAllocation(std::function<void()> success) {
    Context& ctx = context();
    auto text = platform::getEnv("QV_TEST_ALLOCATION");
    auto allocation = nlohmann::ordered_json::parse(text.value_or("{}"), nullptr, false);
    if (allocation.is_discarded() || !allocation.is_object()) {
      ctx.log.errorLine("QV_TEST_ALLOCATION is no JSON object");
      ctx.process.exit(1);
      return;
    }
    if (auto error = session().getQvHostPortComplete(allocation)) {
      ctx.log.errorLine("the test allocation cannot be applied: " + *error);
      ctx.process.exit(1);
      return;
    }
    success();
  }

  bool seams_;
};

class TunnelClient {
 public:
  TunnelClient(std::string argv0, std::vector<std::string> args)
      : worker_(std::move(argv0), args, platform::getEnv("QV_TEST_SEAMS").has_value()),
        input_(worker_.context().io, ::dup(0)) {}

  int run() {
    readCommand();
    return worker_.run();
  }

 private:
  void seam(const std::string& name, const nlohmann::ordered_json& detail) {
    printSeam(worker_.context(), name, detail);
  }

  void stats() {
    auto& s = worker_.localServer();
    nlohmann::ordered_json j;
    j["localResolvedSocketCount"] = s.localResolvedSocketCount;
    j["localFailedSocketCount"] = s.localFailedSocketCount;
    j["totalUpstreamData"] = s.totalUpstreamData;
    j["totalDownstreamData"] = s.totalDownstreamData;
    j["localSocketResolutionTimes"] = s.localSocketResolutionTimes.count();
    j["localServerSockets"] = s.localServerSocketsCount();
    j["repeaterRefToSocketSummaryHash"] = s.keptSummaryCount();
    j["socksStates"] = s.socksParser.stateCount();
    j["rssKiB"] = residentKiB();
    j["peakRssKiB"] = peakResidentKiB();
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory is held back under the address sanitizer: sizes mean little.
    j["sanitized"] = true;
#else
    j["sanitized"] = false;
#endif
    // Always printed: the benchmark reads it too.
    worker_.context().log.infoWithoutFormatting("SEAM stats " + j.dump());
  }

  void readCommand() {
    boost::asio::async_read_until(input_, inputBuffer_, '\n', [this](const boost::system::error_code& ec, size_t) {
      if (ec) return;  // no more commands; the tunnel runs on
      std::istream in(&inputBuffer_);
      std::string line;
      std::getline(in, line);
      if (line == "stats") {
        stats();
      } else if (line == "closeSockets") {
        worker_.localServer().closeSockets();
        seam("closeSockets", nlohmann::ordered_json::object());
      }
      readCommand();
    });
  }

  SeamWorker worker_;
  boost::asio::posix::stream_descriptor input_;
  boost::asio::streambuf inputBuffer_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  TunnelClient client(argc > 0 ? argv[0] : "QuorvaneLocal", std::move(args));
  return client.run();
}
