// What follows from the checked command-configuration record: the process
// title, the log file, the detail switches, the worker count and the servers
// the tunnel forwards.

#include <cmath>
#include <initializer_list>

#include "config/ArgParser.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/Masking.hpp"
#include "config/StartupChecks.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/LogFile.hpp"
#include "logging/QvLogger.hpp"
#include "platform/ProcessTitle.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

constexpr const char* ONLY_GANTREL_NOTICE[] = {
    "***",
    "Setting the --only-gantrel parameter will stop local testing via command line from working with Quorvane "
    "Pellam and Quorvane Pelisto.",
    "To enable local testing via the command line for Pellam and Pelisto, rerun QuorvaneLocal without --only-gantrel.",
    "***\n",
};
constexpr const char* INVALID_HOST_PORT = "Invalid value for host_port param";

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one. The host list
// relies on this, as it reads its items by position.
std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The host of an "--only" item: no scheme, path or port; "*" alone stands
// for every host and is sent as a blank.
std::string onlyHost(std::string host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (auto at = host.find(scheme); at != std::string::npos) host.erase(at, scheme.size());
  }
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  return host == "*" ? " " : host;
}

// A "*" may only open the host as a "*." wildcard.
bool isValidOnlyHost(const std::string& host) {
  if (host.find_first_of("?[]+{}") != std::string::npos) return false;
  const auto star = host.find('*');
  if (star == std::string::npos) return true;
  // "*.a.com" passes, while "*a.com", "a.*" and "*.*" do not. A lone "*" is already a blank when
  // it comes from onlyHost.
  return star == 0 && host.find('*', 1) == std::string::npos && host.size() > 1 && host[1] == '.';
}

// Prints the chosen lines of error 3006 with the same name and value filled in, and turns the
// error-code link on for the last line alone.
void printOnlyLines(Context& ctx, std::initializer_list<int> indexes, const std::string& name,
                    const std::string& value) {
  size_t n = 0;
  for (int index : indexes) {
    CatalogueOptions options;
    options.printableIndex = index;
    options.values = {{name, value}};
    options.printErrorCodeLink = ++n == indexes.size();
    consoleErrorCode(ctx, 3006, options);
  }
}

// "QuorvaneLocal" and the arguments after the executable, secrets masked.
void setTitle(const CommandLineProcessor& cmd) {
  const auto& all = cmd.cmdLineArray;
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  std::optional<size_t> key;
  // The index counts the executable's path and `args` does not, so 3 becomes 2. Without an index
  // redactInfoFromPS looks for the key itself.
  if (cmd.positionalKeyIndex && *cmd.positionalKeyIndex > 0) key = *cmd.positionalKeyIndex - 1;
  platform::setProcessTitle("QuorvaneLocal " + redactInfoFromPS(args, key));
}

// A "--parallel-runs" value that asks for something (not empty, not 0).
bool parallelRunsSet(const nlohmann::json& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // NaN is unequal to 0, so it needs its own test to count as not set.
  if (value.is_number()) return value.get<double>() != 0 && !std::isnan(value.get<double>());
  if (value.is_boolean()) return value.get<bool>();
  return !value.is_null();
}

}  // namespace

// Runs its steps in order and calls `next` only at the end: a log-file step that returns false,
// "--only" combined with include or exclude hosts, or a bad host list returns early instead.
void commandline::postProcess(Context& ctx, StartupProxyStep& notices, std::function<void()> next) {
  auto& cmd = ctx.cmd;
  auto& cc = cmd.commandConfigs;
  const bool folderMode = ctx.switches.localServerFlag == 1;
  const bool forceLocal = ctx.switches.forwardAllHosts.value_or(false);

  setTitle(cmd);
  if (!applyLogFileSetting(ctx)) return;
  notices.printProxyDiscoveryNotices();
  applyLogLevel(ctx);
  if (cc.parallelRuns && parallelRunsSet(*cc.parallelRuns))
    ctx.identity.userSpecifiedForksCount = forksCountFor(*cc.parallelRuns);
  if (folderMode) {
    if (forceLocal) {
      setUpForceLocalConfig(ctx);
    } else {
      setUpFolderTestingConfig(ctx);
    }
  }
  if (ctx.identity.onlyGantrel && (!cc.tunnelIdentifier || cc.tunnelIdentifier->empty())) {
    for (const char* line : ONLY_GANTREL_NOTICE) ctx.log.infoMain(line);
  }

  if (ctx.switches.hostOnly && !folderMode) {
    if (!cc.includeHosts.empty() || !cc.excludeHosts.empty()) {
      ctx.log.errorLine(ctx.env.errors.ONLY_COMPAT_MODE);
      ctx.log.errorLine(ctx.env.errors.ONLY_SUGGESTION);
      ctx.fatal->helpAndExit({ctx.env.errors.ONLY_COMPAT_MODE, "error", 1004, true});
      return;
    }
    // With all hosts forwarded the server list has no effect, so it is dropped with a warning and
    // the switch is cleared.
    if (forceLocal) {
      ctx.log.warnMain(ctx.env.warnings.ONLY_IGNORED);
      ctx.log.warnMain(ctx.env.warnings.SUGGEST_FIREWALL);
      ctx.switches.hostOnly = false;
      setUpForceLocalConfig(ctx);
    } else if (!setUpHostOnlyConfig(ctx, cc.hostOnly.value_or(""))) {
      return;
    }
  } else if (!folderMode) {
    setUpForceLocalConfig(ctx);
  }
  // Only folder mode can arrive here with both set, since the branch above has cleared the switch
  // otherwise.
  if (ctx.switches.hostOnly && forceLocal) ctx.switches.hostOnly = false;
  if (!cc.includeHosts.empty() && forceLocal) ctx.log.warnMain(ctx.env.warnings.INCLUDE_WITH_FORCE_LOCAL);
  if (cc.debugURL && !cc.debugURL->empty() && cc.debugURL->rfind("http://", 0) != 0 &&
      cc.debugURL->rfind("https://", 0) != 0)
    cc.debugURL = "http://" + *cc.debugURL;
  next();
}

// Reads the text as triples of host, port and ssl and fills two lists in step: "a.com,443,1" is
// stored with numbers in the record and with strings for the repeater. Both lists start empty. On
// a bad triple the earlier ones stay in, and false makes postProcess stop.
bool commandline::setUpHostOnlyConfig(Context& ctx, const std::string& hostOnly) {
  auto& cmd = ctx.cmd;
  const auto items = splitAt(hostOnly, ',');
  auto& servers = cmd.commandConfigs.servers.emplace();
  auto& localHosts = ctx.repeaterConfig.localHosts;
  localHosts.clear();
  // Rounds up so that an incomplete last triple is checked, not dropped: 4 items give (4 + 2) / 3
  // = 2 groups, and the second fails for want of a port. An empty text fails the same way.
  const size_t groups = (items.size() + 2) / 3;
  for (size_t group = 0; group < groups; ++group) {
    auto item = [&](size_t k) -> std::optional<std::string> {
      const size_t at = group * 3 + k;
      return at < items.size() ? std::optional<std::string>(items[at]) : std::nullopt;
    };
    const std::string host = onlyHost(*item(0));
    const auto portText = item(1);
    const auto sslText = item(2);
    // NaN when the item is missing or has no leading integer.
    const double port = portText ? parseLeadingInteger(*portText).value_or(NAN) : NAN;
    const double ssl = sslText ? parseLeadingInteger(*sslText).value_or(NAN) : NAN;
    // Comparisons with NaN are false, so the range tests alone would let a missing port through.
    // Ports 1 to 65535 pass; a bad host is reported with the port's lines.
    if (std::isnan(port) || port == 0 || port > 65535 || port < 0 || !isValidOnlyHost(host)) {
      ctx.fatal->helpAndExit({INVALID_HOST_PORT, "error", 3006, true});
      printOnlyLines(ctx, {0, 1, 3, 4}, "provided_port", portText.value_or(""));
      return false;
    }
    if (std::isnan(ssl) || ssl > 1 || ssl < 0) {
      ctx.fatal->helpAndExit({INVALID_HOST_PORT, "error", 3006, true});
      printOnlyLines(ctx, {0, 1, 5}, "provided_ssl", sslText.value_or(""));
      return false;
    }
    const auto portNumber = static_cast<int64_t>(port);
    const auto sslNumber = static_cast<int64_t>(ssl);
    servers.push_back(ServerEntry{host, portNumber, sslNumber});
    localHosts.push_back(LocalHostEntry{host, std::to_string(portNumber), std::to_string(sslNumber)});
  }
  return true;
}

void commandline::setUpForceLocalConfig(Context& ctx) {
  setUpForceLocalConfig(ctx.cmd.commandConfigs, ctx.repeaterConfig);
}

// Replaces the whole server list, but overwrites just the first repeater host; later entries stay.
// An empty host list is grown to one entry so that index 0 exists.
void commandline::setUpForceLocalConfig(CommandConfigs& configs, RepeaterConfig& repeaterConfig) {
  configs.servers = std::vector<ServerEntry>{ServerEntry{"*", "*", "0"}};
  auto& localHosts = repeaterConfig.localHosts;
  if (localHosts.empty()) localHosts.resize(1);
  localHosts[0] = LocalHostEntry{"*", "*", "0"};
}

// Serves the folder from "localhost" with ssl 0. The port is read at this moment, so
// localServerPort must be set before postProcess runs.
void commandline::setUpFolderTestingConfig(Context& ctx) {
  auto& cmd = ctx.cmd;
  const int port = ctx.switches.localServerPort;
  cmd.commandConfigs.servers = std::vector<ServerEntry>{ServerEntry{"localhost", port, 0}};
  auto& localHosts = ctx.repeaterConfig.localHosts;
  if (localHosts.empty()) localHosts.resize(1);
  localHosts[0] = LocalHostEntry{"localhost", std::to_string(port), "0"};
}

}  // namespace qv
