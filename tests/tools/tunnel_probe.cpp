// Drives the repeater connection managers on their own, the way the session
// will: builds a worker's records, fills repeaterConfig from the arguments,
// creates one manager per repeater and prints every call the tunnel makes
// into the parts around it as a line "SEAM <name> <json>".
//
//   qv_tunnel_probe --repeaters 127.0.0.1[,127.0.0.2] --ws-port N [--wss-port N]
//     [--backup-flags 0,1] [--protocols wss,ws,https,http] [--key K] [--user-id U]
//     [--lti-id L] [--verbose 0-4] [--settings-json '{...}'] [--local-hosts h:p,...]
//     [--host-only] [--force-local] [--forward-specific] [--folder NAME]
//     [--failure-hook] [--echo] [--summaries 5,6] [--kept-summaries 7]
//
// Standard input takes commands, one per line:
//   broadcast <ref> <code> <text>   writeToConnectedRepeater
//   pause <id> / resume <id>        reading from that manager's repeater
// The probe ends when standard input closes.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "logging/ProcessRecords.hpp"
#include "net/ConnectErrors.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace {

using namespace qv;

// Empty items are dropped: "a,,b" gives two items and an empty text none, so a caller can loop
// over an option that was not given without testing for it first.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// A switch is stored by its presence. Another argument takes the next one as its value, whatever
// that looks like: "--key --echo" makes "--echo" the key and sets no flag. An option given twice
// keeps its last value, and a last argument with no value after it is ignored.
struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  Args(int argc, char** argv) {
    static const std::set<std::string> switches{"--host-only", "--force-local", "--forward-specific", "--failure-hook",
                                                "--echo"};
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (switches.count(a)) {
        flags.insert(a);
      } else if (i + 1 < argc) {
        values[a] = argv[++i];
      }
    }
  }
  // The default stands in only for an absent option; one given as an empty text returns that empty
  // text.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  bool has(const std::string& k) const { return flags.count(k) > 0; }
};

// Plays the parts around the tunnel itself: the pool is handed this same object for each of those
// roles, so the tunnel's calls land in the overrides below. Except for the first, the bases are
// private, so the conversions to them work only inside the class, as in the constructor.
class Probe : public TunnelledStreams, TunnelSession, TunnelTelemetry, UrlFetchAnswers {
 public:
  // The order matters: the settings come first because the pool's options are derived from them,
  // and the logging and records are filled before the pool is built from them. That is why the
  // pool is created at the end of the body and not in the initializer list. The stream descriptor
  // closes what it is given, so it gets a duplicate and descriptor 0 stays open.
  Probe(int argc, char** argv) : args_(argc, argv), input_(r_.io, ::dup(0)) {
    if (auto s = args_.get("--settings-json"); !s.empty()) r_.settings.applyJson(s);
    r_.env.loadEnv(r_.repeaterConfig, r_.identity);
    // Set after loadEnv, so these fixed values stand whatever it stored.
    r_.identity.browserName = "node";
    r_.identity.browserVersion = "10.22.1";
    configureLogging();
    configureRecords();
    pool_ = std::make_unique<RepeaterPool>(r_.io, RepeaterPoolOptions::from(r_.settings), r_.repeaterConfig, key_,
                                           r_.identity, r_.switches, r_.sessionFacts, r_.tunnelFacts, r_.log, *this,
                                           TunnelPeers{*this, directRepeaterRoutes(), *this, *this});
  }

  int run() {
    std::vector<std::string> repeaters = split(args_.get("--repeaters", "127.0.0.1"), ',');
    std::vector<bool> backups;
    // Flags pair with repeaters by position, and any text but "1" or "true" counts as false. The
    // list may be shorter than the repeaters. As split drops empty items, "0,,1" gives two flags,
    // not three.
    for (const auto& f : split(args_.get("--backup-flags"), ',')) backups.push_back(f == "1" || f == "true");
    pool_->utils.setUpNewQvRepeaterConnectionManager(repeaters, backups);
    // Started before run(), because the pending read is what keeps the loop from running out of
    // work while standard input is open.
    readCommand();
    r_.io.run();
    return 0;
  }

 private:
  // dump() in its default mode throws on text that is not valid UTF-8, so raw bytes must be
  // converted before they are put into the detail.
  void seam(const std::string& name, const nlohmann::ordered_json& detail = nlohmann::ordered_json::object()) {
    r_.log.infoWithoutFormatting("SEAM " + name + " " + detail.dump());
  }

  // The levels add up: 2 sets the verbose and debug switches, 4 sets all four. The value must
  // start with a number, or std::stoi throws.
  void configureLogging() {
    const int level = std::stoi(args_.get("--verbose", "0"));
    r_.log.verboseLogging = level >= 1;
    r_.log.debugLogging = level >= 2;
    r_.log.requestParsing = level >= 3;
    r_.log.extraVerboseLogging = level >= 4;
  }

  void configureRecords() {
    key_ = AccessKey(args_.get("--key", "probekey"));
    // A given list replaces the default sequence and keeps its own order; a name that
    // parseRepeaterProtocol gives nothing for is skipped. Without the option the default stays.
    if (auto p = args_.get("--protocols"); !p.empty()) {
      r_.repeaterConfig.protocolSequence.clear();
      for (const auto& name : split(p, ','))
        if (auto protocol = parseRepeaterProtocol(name)) r_.repeaterConfig.protocolSequence.push_back(*protocol);
    }
    const int wss = std::stoi(args_.get("--wss-port", "443"));
    const int ws = std::stoi(args_.get("--ws-port", "80"));
    // Two options cover four protocols: Https shares the Wss port and Http the Ws port.
    r_.repeaterConfig.webSocketPorts = {{RepeaterProtocol::Wss, wss},
                                        {RepeaterProtocol::Https, wss},
                                        {RepeaterProtocol::Ws, ws},
                                        {RepeaterProtocol::Http, ws}};
    if (auto u = args_.get("--user-id"); !u.empty()) {
      // The id may be any JSON value: 42 becomes a number, while abc does not parse and is kept as
      // text. The false argument makes a failed parse return a discarded value instead of
      // throwing.
      auto parsed = nlohmann::json::parse(u, nullptr, false);
      r_.sessionFacts.userId = parsed.is_discarded() ? nlohmann::json(u) : parsed;
    }
    if (auto l = args_.get("--lti-id"); !l.empty()) r_.sessionFacts.ltiId = l;
    for (const auto& hp : split(args_.get("--local-hosts"), ',')) {
      // Splitting at the last colon keeps a host that has colons of its own whole: "::1:8080"
      // gives "::1" and "8080". Each item needs a colon.
      auto colon = hp.rfind(':');
      r_.repeaterConfig.localHosts.push_back({hp.substr(0, colon), hp.substr(colon + 1), "0"});
    }
    r_.switches.hostOnly = args_.has("--host-only");
    if (args_.has("--force-local")) r_.switches.forwardAllHosts = true;
    if (args_.has("--forward-specific")) r_.repeaterConfig.forwardSpecificHosts = true;
    if (auto f = args_.get("--folder"); !f.empty()) {
      r_.switches.localServerFlag = 1;
      r_.repeaterConfig.localFolderServer = f;
    }
    for (const auto& r : split(args_.get("--summaries"), ',')) summaries_.insert(std::stoul(r));
    for (const auto& r : split(args_.get("--kept-summaries"), ',')) kept_.insert(std::stoul(r));
  }

  // What the session would be told. With "--failure-hook" the probe stands
  // for a worker, whose session ends the process when a close signal leaves
  // no repeater open; without it, for a session not yet able to fail.
  void onRepeaterConnection() override { seam("onRepeaterConnection"); }
  void onRepeaterDisconnection() override { seam("onRepeaterDisconnection"); }
  void resetConnection() override { seam("resetConnection"); }
  void requestAllocation() override { seam("getPortFromRails"); }
  void repeaterFailureHookFn() override { seam("repeaterFailureHookFn"); }
  // Prints no seam in either case; without "--failure-hook" the message is simply dropped.
  void closedByRepeater(std::string message) override {
    if (args_.has("--failure-hook")) r_.fatal.helpAndExit({std::move(message), "notify", 4006, false});
  }

  void pushToTavix(nlohmann::ordered_json ev) override { seam("pushToTavix", ev); }
  void postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) override {
    seam("postLogsToMurlox", {{"record", record}, {"type", type}, {"kind", kind}, {"ual", ual}});
  }
  void urlFetchAnswered(const nlohmann::ordered_json& answer) override { seam("code-url-fetch", answer); }

  // What local forwarding would be told.
  void gotTerminalData(size_t id, uint32_t ref, std::span<const uint8_t> frame, RepeaterLink& link) override {
    auto view = FrameView::parse(frame);
    auto payload = view->payload();
    // The length is that of the whole payload, but only its first 64 bytes are shown: 1000 bytes
    // print as length 1000 with 64 bytes of text. A frame without a code shows 0.
    nlohmann::ordered_json d{{"repeaterId", id},
                             {"ref", ref},
                             {"code", view->code().value_or(0)},
                             {"length", payload.size()},
                             {"payload", decodeOneBytePerChar(payload.first(std::min<size_t>(payload.size(), 64)))}};
    seam("gotTerminalData", d);
    // The whole payload goes back on the same ref, as data, whatever code the frame had.
    if (args_.has("--echo")) link.send(ref, CODE_DATA, payload);
  }
  void closeRefFromRepeater(size_t id, uint32_t ref) override {
    seam("closeRefFromRepeater", {{"repeaterId", id}, {"ref", ref}});
  }
  std::optional<nlohmann::ordered_json> socketSummary(size_t, uint32_t ref) override {
    // A ref in both lists counts as current. With "--summaries 5" ref 5 answers with host
    // "current-5"; a ref in neither list has no summary.
    const char* which = summaries_.count(ref) ? "current-" : kept_.count(ref) ? "kept-" : nullptr;
    if (!which) return std::nullopt;
    return nlohmann::ordered_json{{"error", nullptr}, {"refId", nullptr}, {"host", which + std::to_string(ref)}};
  }
  void dropRepeaterId(size_t id) override { seam("dropRepeaterId", {{"repeaterId", id}}); }
  void refSendFailed(size_t id, uint32_t ref, const boost::system::error_code& code) override {
    seam("refSendFailed", {{"repeaterId", id}, {"ref", ref}, {"code", net::errorCodeName(code)}});
  }
  // The echo does not wait for room, so there is nothing to take up again here.
  void roomAgain(size_t) override {}
  // A retired connection stays open until the repeater closes it.
  bool hasTunnelledConnections(size_t) const override { return true; }

  // Each handler starts the next read only after its command has run, so commands run one at a
  // time and in order. A read may take in more than one line; the rest stays in the buffer, and
  // the next read finishes from it at once.
  void readCommand() {
    boost::asio::async_read_until(input_, inputBuffer_, '\n', [this](const boost::system::error_code& ec, size_t) {
      if (ec) {
        // The test is gone: so are we.
        r_.process.exit(0);
        return;
      }
      std::istream in(&inputBuffer_);
      std::string line;
      std::getline(in, line);
      command(line);
      readCommand();
    });
  }

  // An unknown verb is ignored and prints nothing.
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "broadcast") {
      uint32_t ref = 0;
      uint16_t code = 0;
      std::string text;
      in >> ref >> code;
      // Skips the blanks before the text and keeps those inside it: "broadcast 7 3 hello world"
      // sends "hello world" with ref 7 and code 3.
      std::getline(in >> std::ws, text);
      auto r = pool_->utils.writeToConnectedRepeater(ref, code, asBytes(text));
      // No result is printed as null, which keeps it apart from any value returned.
      seam("writeToConnectedRepeater", {{"result", r ? nlohmann::ordered_json(*r) : nlohmann::ordered_json()}});
    } else if (verb == "pause" || verb == "resume") {
      size_t id = 0;
      in >> id;
      // An unknown id, or a manager without a connection at the moment, is passed over. The seam
      // below is printed all the same, so it tells that the command was read, not that it had an
      // effect.
      if (auto* m = pool_->manager(id); m && m->repeaterConnection) {
        if (verb == "pause") {
          m->repeaterConnection->pauseReading();
        } else {
          m->repeaterConnection->resumeReading();
        }
      }
      seam(verb, {{"repeaterId", id}});
    }
  }

  Args args_;
  // Must stay ahead of the pool and the input, which are built from its io context. Members are
  // destroyed in reverse order, so both are gone before these records are.
  ProcessRecords r_;
  AccessKey key_;
  std::unique_ptr<RepeaterPool> pool_;
  boost::asio::posix::stream_descriptor input_;
  boost::asio::streambuf inputBuffer_;
  std::set<uint32_t> summaries_;
  std::set<uint32_t> kept_;
};

}  // namespace

// With SIGPIPE ignored, a write to a connection the other end has closed returns an error instead
// of ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Probe probe(argc, argv);
  return probe.run();
}
