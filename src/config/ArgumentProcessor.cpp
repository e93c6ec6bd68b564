#include "config/ArgumentProcessor.hpp"
#include "config/CommandLineProcessor.hpp"
#include "net/Text.hpp"

#include "config/FlagTable.hpp"
#include "config/HostPatterns.hpp"
#include "config/Masking.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// State of the supervisor's proxy discovery when it found credentials.
constexpr int DISCOVERY_ENABLED_WITH_AUTH = 2;

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Credentials the supervisor's proxy discovery found; they reach the worker
// only through the environment, never on its command line.
std::optional<std::pair<std::string, std::string>> discoveredProxyCredentials() {
  auto text = platform::getEnv(EnvVars::DETECTED_PROXY_SETTINGS);
  if (!text) return std::nullopt;
  auto record = net::parseJson(*text, false);
  if (!record.is_object()) return std::nullopt;
  auto state = record.find("state");
  if (state == record.end() || !state->is_number() || state->get<double>() != DISCOVERY_ENABLED_WITH_AUTH)
    return std::nullopt;
  auto field = [&](const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return std::make_pair(field("user"), field("password"));
}

}  // namespace

ArgumentProcessor::ArgumentProcessor(Context& ctx, AccessKeyDoor& keys) : ctx_(ctx), keys_(keys), app_(ctx, *this) {}

void ArgumentProcessor::processArgs(Done next) {
  const auto& process = ctx_.process;
  if (!process.hasArg("--version") && !process.hasArg("-V")) ctx_.fatal->printBannerOnce();

  std::vector<std::string> full;
  full.push_back(process.executablePath.empty() ? ctx_.env.binaryName : process.executablePath);
  full.insert(full.end(), process.args.begin(), process.args.end());
  ParseResult parsed = parseCommandLine(full, CommandConfiguration(ctx_.settings).getConfigFromParam());
  ctx_.cmd.cmdLineArray = full;

  if (!applyFlags(parsed)) return;
  commandline::processArgs(ctx_, keys_, std::move(parsed.positionals), std::move(next));
}

bool ArgumentProcessor::applyFlags(const ParseResult& p) {
  auto& g = ctx_.global;
  auto& cmd = ctx_.cmd;
  auto& cc = cmd.commandConfigs;
  auto& rc = ctx_.repeaterConfig;

  if (p.isSet("trusted-hosts")) {
    for (auto& origin : splitAt(p.text("trusted-hosts"), ',')) g.POSSIBLE_ACCES_HEADER_VALUES.push_back(origin);
  }
  if (p.isTrue("help")) {
    cmd.isPrintHelpMessage = true;
    ctx_.fatal->helpAndExit({"", "error", std::nullopt, false});
    return false;
  }
  if (auto key = p.optText("key")) keys_.setAccessKey(AccessKey(*key));
  if (p.isTrue("version")) {
    commandline::processVersion(ctx_);
    return false;
  }
  if (ctx_.process.hasArg("--utc-logging")) ctx_.log.utcLogging = true;
  if (p.isTrue("disableDashboard")) {
    ctx_.log.infoMain("Skipping initialisation of configuration console because: user disabled setup");
    cc.disableKavrel = true;
    g.enableKavrelDashboard = false;
  }
  if (p.isTrue("enableLoggingForAPI")) {
    cc.logCmdParams = true;
    cc.cmdParams = text::joinArgs(maskArgs(cmd.cmdLineArray, SECRET_MASK));
  }
  if (auto logFile = p.optText("logFile")) cc.logFilePath = *logFile;
  g.onlyGantrel = p.isTrue("onlyGantrel");
  g.killOtherRunning = p.isTrue("force");
  g.state.forwardAllHosts = p.isTrue("forcelocal");
  g.state.forceProxy = p.isTrue("forceproxy");
  if (auto only = p.optText("only")) {
    g.state.hostOnly = true;
    cc.hostOnly = *only;
  }
  if (p.isSet("identifier")) {
    const std::string id = p.text("identifier");
    g.machineId = id;
    g.appIdentifier = QvAppCompatibility::APP_IDENTIFIER_PREFIX + id.substr(0, id.find(':'));
  }
  if (p.given("localIdentifier")) {
    if (!setLocalIdentifier(p.text("localIdentifier"))) return false;
  } else {
    app_.init();
    if (ending_) return false;
  }
  if (p.isSet("verbose")) cc.logLevel = *p.get("verbose");
  if (p.isSet("region")) {
    rc.repeaterAddress = std::vector<std::string>{p.text("region")};
    cc.forcedRepeater = p.text("region");
  }
  applyProxyFlags(p);
  if (p.isSet("connect-timeout")) cc.connectTimeout = p.text("connect-timeout");
  if (p.isTrue("public-interface-services")) cc.publicInterfaceServices = !p.isTrue("no-container");
  if (auto folder = p.optText("folder")) {
    g.state.localServerFlag = 1;
    cc.path = *folder;
    g.localFolderPath = *folder;
  }
  if (auto user = platform::getEnv("QUORVANE_USERNAME"); user && !user->empty()) rc.userName = *user;
  if (auto user = platform::getEnv("QUORVANE_USER"); user && !user->empty()) rc.userName = *user;
  if (p.isSet("qvHost")) rc.qvHost = p.text("qvHost");
  if (p.given("parallelRuns")) cc.parallelRuns = *p.get("parallelRuns");
  if (auto pac = p.optText("pacFile")) {
    g.state.setUpProxy = true;
    cc.usePacConfig = "--pac-file";
    cc.pacFile = *pac;
    cc.proxy = ProxyRecord{ProxyRecord::Type::PacFile, {}, nullptr, std::nullopt, std::nullopt};
  }
  cc.debugUtil = p.isTrue("debug-utility");
  if (auto url = p.optText("debug-url")) cc.debugURL = *url;
  if (p.isTrue("enterprise")) {
    cc.enterprise = true;
    rc.qvHost = ctx_.env.enterprise.quorvaneServer;
  }
  if (p.isSet("customRepeater")) g.customRepeater = p.text("customRepeater");
  cc.useSystemCA = p.isTrue("use-system-installed-ca");
  if (auto ca = p.optText("use-ca-certificate")) cc.windowsCertificate = *ca;
  if (p.isSet("conf")) g.config_file_path = p.text("conf");
  if (p.isSet("app")) {
    g.isApp = true;
    g.userSpecifiedForksCount = 1;
    g.ANALYTICS.SOURCE = "app";
    if (p.isSet("app-version")) g.installerVersion = p.text("app-version");
  }
  if (p.isSet("source")) g.ANALYTICS.SOURCE = p.text("source");
  if (p.isSet("https-ports")) cc.httpsPorts = splitAt(p.text("https-ports"), ',');
  if (p.isSet("client-protocol"))
    cmd.clientPreferredProtocol = CommandFilters(ctx_).parseClientProtocol(p.text("client-protocol"));
  if (p.isSet("ntlm-username")) {
    cc.ntlmUsername = p.text("ntlm-username");
    if (auto pass = p.optText("ntlm-password")) cc.ntlmPassword = *pass;
    cc.ntlmDomain = p.text("ntlm-domain");
    cc.ntlmWorkstation = p.text("ntlm-workstation");
  }
  applyHostFilters(p);
  printContainerNotices();
  return true;
}

void ArgumentProcessor::applyProxyFlags(const ParseResult& p) {
  auto& cc = ctx_.cmd.commandConfigs;
  auto record = [&](ProxyRecord::Type type, const char* host, const char* port, const char* user, const char* pass) {
    ProxyRecord r;
    r.type = type;
    r.host = p.text(host);
    if (auto v = p.optText(port)) r.port = *v;
    r.username = p.optText(user);
    r.password = p.optText(pass);
    return r;
  };
  if (p.isSet("proxyHost")) {
    ctx_.global.state.setUpProxy = true;
    cc.cmdLineProxy = "--proxy-host";
    cc.proxy = record(ProxyRecord::Type::HostPort, "proxyHost", "proxyPort", "proxyUser", "proxyPass");
    if (!p.given("proxyUser") && !p.given("proxyPass")) {
      if (auto found = discoveredProxyCredentials()) {
        cc.proxy->username = found->first;
        cc.proxy->password = found->second;
      }
    }
  }
  if (p.isSet("localProxyHost")) {
    cc.cmdLineProxy = "--local-proxy-host";
    cc.localProxy =
        record(ProxyRecord::Type::LocalProxy, "localProxyHost", "localProxyPort", "localProxyUser", "localProxyPass");
  }
}

void ArgumentProcessor::applyHostFilters(const ParseResult& p) {
  auto& g = ctx_.global;
  auto& cc = ctx_.cmd.commandConfigs;
  CommandFilters filters(ctx_);
  cc.includeHosts =
      p.given("include-hosts") ? filters.filterValidRegex(p.list("include-hosts")) : std::vector<std::string>{};
  if (!cc.includeHosts.empty())
    QvUtils::buildHostMatchers(ctx_.log, cc.includeHosts, g.hostAllowedRegexes, g.hostAllowedSubnets);
  cc.excludeHosts =
      p.given("exclude-hosts") ? filters.filterValidRegex(p.list("exclude-hosts")) : std::vector<std::string>{};
  if (!cc.excludeHosts.empty())
    QvUtils::buildHostMatchers(ctx_.log, cc.excludeHosts, g.hostDisallowedRegexes, g.hostDisallowedSubnets);
}

void ArgumentProcessor::printContainerNotices() {
  if (!ctx_.global.isMainProcess) return;
  const auto& infos = ctx_.env.infos;
  if (ctx_.process.hasArg("--public-interface-services")) {
    if (auto notice = platform::getEnv(EnvVars::DETECTED_SANDBOX_LOG); notice && !notice->empty())
      ctx_.log.print(QvLogLevel::Other, *notice);
    ctx_.log.info(infos.RUNNING_PUBLIC_INTERFACE);
  } else if (ctx_.process.hasArg("--no-container")) {
    ctx_.log.info(infos.SANDBOX_DISABLE_FLAG_PASSED);
    ctx_.log.info(infos.SANDBOX_DISABLED_QUALIFY_MSG);
  }
}

bool ArgumentProcessor::setLocalIdentifier(const std::string& identifier) {
  auto& cmd = ctx_.cmd;
  const auto& infos = ctx_.env.infos;
  ctx_.log.infoMain(app_.checkForApp() ? infos.APP_IDENTIFIER : infos.CUSTOM_LOCAL_IDENTIFIER);
  if (identifier.empty()) {
    CatalogueOptions line0;
    line0.printableIndex = 0;
    consoleErrorCode(ctx_, 2005, line0);
    noLocalIdentifier_ = true;
    return true;
  }
  if (commandline::usedReservedIdentifier(ctx_, identifier)) {
    commandline::reservedIdentifierExit(ctx_, identifier, "--local-identifier");
    ending_ = true;
    return false;
  }
  if (!commandline::checkForSpecialCharacters(ctx_, identifier)) {
    ending_ = true;
    return false;
  }
  cmd.commandConfigs.tunnelIdentifier = identifier;
  ctx_.global.onlyGantrel = true;
  if (ctx_.global.isMainProcess) ctx_.log.print(QvLogLevel::Other, infos.LOCAL_IDENTIFIER + " " + identifier);
  return true;
}

void ArgumentProcessor::toggleOnlyGantrel() { ctx_.global.onlyGantrel = !ctx_.global.onlyGantrel; }

}  // namespace qv
