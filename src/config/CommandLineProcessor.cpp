// The older single-dash forms and the bare positional key, folder and server
// list, then the JSON settings file, the checks and the proxy step.

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/ArgParser.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/Masking.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "net/Text.hpp"
#include "platform/System.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// Each form is looked for once, as a whole element, at its first occurrence.
std::optional<size_t> find(const Positionals& ps, std::string_view form) {
  for (size_t i = 0; i < ps.size(); ++i)
    if (ps[i].text == form) return i;
  return std::nullopt;
}

// The form is present and followed by a non-empty value: its position.
std::optional<size_t> findWithValue(const Positionals& ps, std::string_view form) {
  auto at = find(ps, form);
  if (at && *at + 1 < ps.size() && !ps[*at + 1].text.empty()) return at;
  return std::nullopt;
}

void removeAt(Positionals& ps, size_t at, size_t count = 1) {
  ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(at), ps.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// Takes the form when present: true when it was there.
bool take(Positionals& ps, std::string_view form) {
  auto at = find(ps, form);
  if (!at) return false;
  removeAt(ps, *at);
  return true;
}

// Takes the form and its non-empty value when present.
std::optional<std::string> takeValue(Positionals& ps, std::string_view form) {
  auto at = findWithValue(ps, form);
  if (!at) return std::nullopt;
  std::string value = ps[*at + 1].text;
  removeAt(ps, *at, 2);
  return value;
}

// Ports of the older forms are read as their leading integer; NaN when no
// digit leads, which the port checks refuse.
nlohmann::json legacyPort(const std::string& text) {
  auto n = parseLeadingInteger(text);
  if (!n) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<int64_t>(*n);
}

// An older-form proxy ("-proxyHost" or "-localProxyHost", given the stem
// "proxy" or "localProxy") with its port and credentials, taken from the list.
// The password counts only with a user.
ProxyRecord takeLegacyProxy(Positionals& ps, const std::string& stem, ProxyRecord::Type type) {
  ProxyRecord proxy;
  proxy.type = type;
  proxy.host = *takeValue(ps, "-" + stem + "Host");
  if (auto port = takeValue(ps, "-" + stem + "Port")) proxy.port = legacyPort(*port);
  if (auto user = takeValue(ps, "-" + stem + "User")) {
    proxy.username = *user;
    if (auto pass = takeValue(ps, "-" + stem + "Pass")) proxy.password = *pass;
  }
  return proxy;
}

}  // namespace

void commandline::processArgs(Context& ctx, AccessKeyDoor& keys, Positionals ps, std::function<void()> next) {
  auto& cmd = ctx.cmd;
  auto& g = ctx.global;
  auto& cc = cmd.commandConfigs;
  auto& rc = ctx.repeaterConfig;
  // The key of "--key", settled below by the older forms and the positional.
  std::optional<std::string> key = keys.accessKey().key();
  auto hasKey = [&key] { return key && !key->empty(); };

  // The executable itself; this program always runs as its own executable
  // (never as a script of a separate runtime), so no argument is taken for one.
  if (!ps.empty()) removeAt(ps, 0);
  g.nodeExecMode = "binary";
  if (platform::getEnv(EnvVars::FORKED_PROCESS_ID)) g.skipVersionUpdate = true;
  if (take(ps, "-enableLoggingForAPI")) {
    cc.logCmdParams = true;
    cc.cmdParams = text::joinArgs(maskArgs(cmd.cmdLineArray, SECRET_MASK));
  }
  if (find(ps, "-h")) {
    cmd.isPrintHelpMessage = true;
    ctx.fatal->helpAndExit({"", "error", std::nullopt, false});
    return;
  }
  if (find(ps, "-version") || find(ps, "-V")) {
    processVersion(ctx);
    return;
  }
  if (take(ps, "-daemonInstance")) g.daemonInstance = true;
  if (auto logFile = takeValue(ps, "-logFile")) cc.logFilePath = *logFile;

  // A missing key: the dashboard asks for it where it can.
  const bool folderFlag = find(ps, "-f").has_value();
  if ((folderFlag && ps.size() < 3 && !hasKey()) ||
      (!folderFlag && ps.empty() && !hasKey() && !g.isApp.value_or(false))) {
    if (!cc.disableKavrel.value_or(false) && !g.daemonInstance.value_or(false)) {
      g.enableKavrelDashboard = true;
      cmd.keyErrorCode = 2001;
    } else {
      ctx.fatal->helpAndExit({folderFlag ? "Atleast two arguments are required!" : "Atleast one argument is required!",
                              "error", 2001, true});
      CatalogueOptions withLink;
      withLink.printErrorCodeLink = true;
      consoleErrorCode(ctx, 2001, withLink);
      return;
    }
  }

  if (take(ps, "-f")) g.state.localServerFlag = 1;
  if (take(ps, "-vvv")) cc.logLevel = 3;
  if (take(ps, "-vv")) cc.logLevel = 2;
  if (take(ps, "-v")) cc.logLevel = 1;
  if (take(ps, "-onlyGantrel")) g.onlyGantrel = true;
  if (take(ps, "-force") || take(ps, "-F")) g.killOtherRunning = true;
  take(ps, "-skipCheck");
  if (take(ps, "-forcelocal")) g.state.forwardAllHosts = true;
  if (take(ps, "-forceproxy")) g.state.forceProxy = true;
  if (auto region = takeValue(ps, "-r")) {
    rc.repeaterAddress = std::vector<std::string>{*region};
    cc.forcedRepeater = *region;
  }
  if (auto runs = takeValue(ps, "-parallelRuns")) cc.parallelRuns = *runs;
  for (const char* form : {"-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier"}) {
    if (auto at = findWithValue(ps, form)) {
      if (!setLocalIdentifier(ctx, *at, ps, form)) return;
    }
  }
  if (auto pac = takeValue(ps, "-pacFile")) {
    cc.usePacConfig = "--pac-file";
    cc.pacFile = *pac;
    cc.proxy = ProxyRecord{ProxyRecord::Type::PacFile, {}, nullptr, std::nullopt, std::nullopt};
    g.state.setUpProxy = true;
  }
  const bool pacProxy = cc.proxy && cc.proxy->type == ProxyRecord::Type::PacFile;
  if (!pacProxy && findWithValue(ps, "-proxyHost")) {
    cc.proxy = takeLegacyProxy(ps, "proxy", ProxyRecord::Type::HostPort);
    cc.cmdLineProxy = "--proxy-host";
    g.state.setUpProxy = true;
  }
  const bool upstreamProxy = cc.proxy && cc.proxy->type != ProxyRecord::Type::LocalProxy;
  if (!upstreamProxy && findWithValue(ps, "-localProxyHost")) {
    cc.localProxy = takeLegacyProxy(ps, "localProxy", ProxyRecord::Type::LocalProxy);
    cc.cmdLineProxy = "--local-proxy-host";
  }
  if (take(ps, "-only")) g.state.hostOnly = true;
  if (auto given = takeValue(ps, "-k")) key = *given;
  if (!hasKey() && !ps.empty()) {
    key = ps.front().text;
    cmd.positionalKeyIndex = ps.front().index;
    removeAt(ps, 0);
    if (cc.logCmdParams.value_or(false))
      cc.cmdParams = text::joinArgs(maskArgs(cmd.cmdLineArray, SECRET_MASK, cmd.positionalKeyIndex));
  }
  if (g.state.localServerFlag == 1 && !ps.empty() && (!cc.path || cc.path->empty())) {
    cc.path = ps.front().text;
    g.localFolderPath = ps.front().text;
    removeAt(ps, 0);
  }
  if (hasKey()) std::replace(key->begin(), key->end(), '-', '#');
  keys.setAccessKey(AccessKey(std::move(key), cc.tunnelIdentifier.value_or("")));
  if (!cc.hostOnly && !ps.empty() && ps.front().text.find(',') != std::string::npos) {
    cc.hostOnly = ps.front().text;
    removeAt(ps, 0);
  }
  if (!ps.empty() && !ps.front().text.empty() && !cc.enterprise.value_or(false)) {
    // A leftover that stood where a secret belongs is not shown.
    const bool secret = isMaskedPosition(cmd.cmdLineArray, ps.front().index, cmd.positionalKeyIndex);
    CatalogueOptions leftover;
    leftover.values = {{"passed_value", secret ? std::string(SECRET_MASK) : ps.front().text}};
    consoleErrorCode(ctx, 4001, leftover);
  }

  processConfigFile(ctx);
  auto proxyStepThenNext = [&ctx, next = std::move(next)]() mutable { proxyStep(ctx, std::move(next)); };
  if (cmd.steps.validateAndPostProcess) {
    cmd.steps.validateAndPostProcess(std::move(proxyStepThenNext));
    return;
  }
  // Until the checks exist, the post-processing is only the discovery notices.
  if (g.isMainProcess && cmd.steps.printProxyDiscoveryNotices) cmd.steps.printProxyDiscoveryNotices();
  proxyStepThenNext();
}

void commandline::proxyStep(Context& ctx, std::function<void()> next) {
  auto& cmd = ctx.cmd;
  auto& cc = cmd.commandConfigs;
  if (cmd.steps.addSystemCA) cmd.steps.addSystemCA();
  auto route = [&ctx, &cmd, &cc, next = std::move(next)]() mutable {
    if (ctx.global.state.setUpProxy && cmd.steps.installProxyRouting) {
      cmd.steps.installProxyRouting(std::move(next));
      return;
    }
    if (cc.localProxy) {
      cc.proxy = std::move(cc.localProxy);
      cc.localProxy.reset();
    }
    next();
  };
  const bool diagnostics = cc.debugUtil.value_or(false) && cc.debugURL && !cc.debugURL->empty();
  if (diagnostics && cmd.steps.runDiagnostics) {
    cmd.steps.runDiagnostics(std::move(route));
  } else {
    route();
  }
}

void commandline::processVersion(Context& ctx) {
  std::string line = "Quorvane Local version " + ctx.env.versionText();
  if (ctx.env.name == "dev") line += " Env: " + ctx.env.name;
  ctx.log.infoWithoutFormatting(line);
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.io, std::chrono::milliseconds(10));
  timer->async_wait([&ctx, timer](const boost::system::error_code&) { ctx.process.exit(0); });
}

bool commandline::setLocalIdentifier(Context& ctx, size_t position, Positionals& ps, const std::string& form) {
  auto& cmd = ctx.cmd;
  const std::string identifier = ps[position + 1].text;
  if (usedReservedIdentifier(ctx, identifier)) {
    reservedIdentifierExit(ctx, identifier, form);
    return false;
  }
  if (!checkForSpecialCharacters(ctx, identifier)) return false;
  cmd.commandConfigs.tunnelIdentifier = identifier;
  ctx.global.onlyGantrel = true;
  removeAt(ps, position, 2);
  return true;
}

bool commandline::usedReservedIdentifier(const Context& ctx, const std::string& identifier) {
  const auto& cmd = ctx.cmd;
  if (!ctx.process.hasArg(QvConstants::APP_PARAM) && ctx.global.appIdentifier &&
      identifier == *ctx.global.appIdentifier)
    return true;
  // A fork's own identifier carries the stem.
  if (!ctx.global.isMainProcess) return false;
  for (const auto& stem : cmd.reservedLocalIdentifiers)
    if (identifier.rfind(stem, 0) == 0) return true;
  return false;
}

void commandline::reservedIdentifierExit(Context& ctx, const std::string& identifier, const std::string& form) {
  ctx.fatal->helpAndExit(
      {"The use of " + identifier + " is disallowed. Please use a different " + form + ".", "error", 1004, true});
  CatalogueOptions options;
  options.printErrorCodeLink = true;
  options.values = {{"identifier", identifier}};
  consoleErrorCode(ctx, 1004, options);
}

bool commandline::checkForSpecialCharacters(Context& ctx, const std::string& identifier) {
  if (identifier.find_first_of("%?/ ") == std::string::npos) return true;
  ctx.fatal->helpAndExit(
      {"The use of special characters like ?, / and space is disallowed. Please rename the identifier.", "error", 3003,
       true});
  CatalogueOptions options;
  options.printErrorCodeLink = true;
  consoleErrorCode(ctx, 3003, options);
  return false;
}

void commandline::processConfigFile(Context& ctx) {
  // The name is always taken inside the executable's folder, even when it
  // begins with "/".
  std::string name = ctx.global.config_file_path;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  const std::string& exe = ctx.process.executablePath;
  const std::string dir = exe.empty() ? platform::executableDir() : std::filesystem::path(exe).parent_path().string();
  const std::string path = dir + "/" + name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto json = net::parseJson(text.str(), false);
  if (!in || json.is_discarded() || !json.is_object()) {
    ctx.log.warning("Ignoring the settings file " + path + ": it is not a JSON object");
    return;
  }
  auto host = json.find("qv_host");
  if (host == json.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) return;
  ctx.log.print(QvLogLevel::Other, "Setting host from config : " + host->get<std::string>());
  ctx.repeaterConfig.qvHost = host->get<std::string>();
}

}  // namespace qv
