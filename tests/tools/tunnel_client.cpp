// Runs a worker as the executable does (its arguments, the settings file
// next to the program, the whole start sequence) with a stand-in for the
// service session: the tunnel allocation is read from QV_TEST_ALLOCATION (the
// JSON text a "/proxy/port" answer would carry) and applied the way the
// session will, creating one repeater connection manager per repeater host
// and attaching the pool to the worker.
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

class TunnelClient {
 public:
  TunnelClient(std::string argv0, std::vector<std::string> args)
      : worker_(std::move(argv0), args, Settings::load(platform::executableDir(), args)),
        input_(worker_.context().io, ::dup(0)),
        seams_(platform::getEnv("QV_TEST_SEAMS").has_value()) {
    auto& hooks = worker_.runner().hooks;
    hooks.getPortFromRails = [this](RunnerHooks::Done success) { applyAllocation(std::move(success)); };
    hooks.isConnected = [this] { return pool_ && pool_->isConnected(); };
    hooks.disconnect = [this] { disconnect(); };
    if (seams_)
      worker_.localServer().hooks.sendWSMsgToKavrel = [this](const nlohmann::ordered_json& m) { seam("kavrel", m); };
  }

  int run() {
    readCommand();
    return worker_.run();
  }

 private:
  void seam(const std::string& name, const nlohmann::ordered_json& detail) {
    worker_.context().log.infoWithoutFormatting("SEAM " + name + " " +
                                                detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // The part of applying an allocation that the tunnel needs.
  void applyAllocation(RunnerHooks::Done success) {
    Context& ctx = worker_.context();
    auto text = platform::getEnv("QV_TEST_ALLOCATION");
    auto a = nlohmann::json::parse(text.value_or("{}"), nullptr, false);
    if (a.is_discarded() || !a.is_object()) {
      ctx.log.errorLine("QV_TEST_ALLOCATION is no JSON object");
      ctx.process.exit(1);
      return;
    }
    auto& rc = ctx.repeaterConfig;
    const int wss = a.value("wssPort", 443);
    const int ws = a.value("wsPort", 80);
    rc.webSocketPorts = {{"wss", wss}, {"https", wss}, {"ws", ws}, {"http", ws}};
    const auto hosts = a.value("tunnelHostServers", std::vector<std::string>{"127.0.0.1"});
    const auto backups = a.value("backupRepeaters", std::vector<bool>(hosts.size(), false));
    rc.repeaterAddress = hosts;
    rc.backupRepeaters = backups;
    if (a.contains("name") && a["name"].is_string()) {
      rc.clientUserName = a["name"].get<std::string>();
      rc.localFolderServer = *rc.clientUserName + "." + ctx.settings.serviceDomain;
    }
    rc.protocolSequence = a.value("protocolSequence", std::vector<std::string>{"wss", "ws", "https", "http"});
    rc.protocolId = 0;
    if (a.contains("custom_socket_timeout") && a["custom_socket_timeout"].is_number_integer() &&
        a["custom_socket_timeout"].get<int>() > 0)
      ctx.global.SOCKET_TIMEOUT = a["custom_socket_timeout"].get<int>();

    pool_ = std::make_unique<RepeaterPool>(ctx);
    auto& h = pool_->hooks;
    if (seams_) {
      h.telemetry.postLogsToMurlox = [this](nlohmann::ordered_json record, std::string type, std::string kind,
                                            bool ual) {
        seam("postLogsToMurlox", {{"record", record}, {"type", type}, {"kind", kind}, {"ual", ual}});
      };
      h.telemetry.pushToTavix = [this](nlohmann::ordered_json ev) { seam("pushToTavix", ev); };
    }
    worker_.attachTunnel(*pool_);
    pool_->utils.setUpNewQvRepeaterConnectionManager(hosts, backups);
    success();
  }

  void disconnect() {
    worker_.localServer().closeSockets();
    if (pool_)
      for (auto& m : pool_->repeaterConnections)
        if (m) m->closeRepeaterConnection();
    worker_.context().process.exit(0);
  }

  void stats() {
    auto& s = worker_.localServer();
    nlohmann::ordered_json j;
    j["localResolvedSocketCount"] = s.localResolvedSocketCount;
    j["localFailedSocketCount"] = s.localFailedSocketCount;
    j["totalUpstreamData"] = s.totalUpstreamData;
    j["totalDownstreamData"] = s.totalDownstreamData;
    j["localSocketResolutionTimes"] = s.localSocketResolutionTimes.size();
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

  Worker worker_;
  std::unique_ptr<RepeaterPool> pool_;
  boost::asio::posix::stream_descriptor input_;
  boost::asio::streambuf inputBuffer_;
  bool seams_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  TunnelClient client(argc > 0 ? argv[0] : "QuorvaneLocal", std::move(args));
  return client.run();
}
