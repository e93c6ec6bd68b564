/*
 * Carries parsed command-line flags into the program's configuration by running a fixed list of
 * small steps, one list for start-up and one for re-configuration. Parsing comes first and leaves
 * the context alone; applying then hands each step the same view of flags, context and key door,
 * and stops at the first step that returns false. Order within a list matters, since later steps
 * can overwrite earlier values and some read what earlier ones stored. At start-up the older flag
 * forms come last, and the key is stored a final time there.
 */
#include "config/ApplyFlags.hpp"

#include <algorithm>

#include "config/AppCompatibility.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/HostPatterns.hpp"
#include "config/Masking.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "net/Text.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// State of the supervisor's proxy discovery when it found credentials.
constexpr int DISCOVERY_ENABLED_WITH_AUTH = 2;

// Credentials the supervisor's proxy discovery found; they reach the worker
// only through the environment, never on its command line.
std::optional<std::pair<std::string, std::string>> discoveredProxyCredentials() {
  auto text = platform::getEnv(EnvVars::DETECTED_PROXY_SETTINGS);
  if (!text) return std::nullopt;
  auto record = net::parseJson(*text, false);
  if (!record.is_object()) return std::nullopt;
  auto state = record.find("state");
  // The state is compared as a number, so 2 and 2.0 both pass, while the text "2" or any other
  // state means no credentials.
  if (state == record.end() || !state->is_number() || state->get<double>() != DISCOVERY_ENABLED_WITH_AUTH)
    return std::nullopt;
  auto field = [&](const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or non-text field becomes "", so a record in the right state yields a pair even when
  // one half of it is empty.
  return std::make_pair(field("user"), field("password"));
}

// What a step sees. A step returns false when the process is ending.
struct In {
  const ParsedFlags& parsed;
  const ParseResult& p;
  Context& ctx;
  AccessKeyDoor& keys;
  ApplyMode mode;

  bool startup() const { return mode == ApplyMode::Startup; }
  CommandConfigs& cc() const { return ctx.cmd.commandConfigs; }
  RepeaterConfig& rc() const { return ctx.repeaterConfig; }
  // The one place where flags change the access key: under the local
  // identifier set so far.
  void storeKey(std::optional<std::string> key, bool accepted) const {
    // The identifier is read at the moment of the call. A key stored before the identifier is set
    // therefore carries none, and has to be stored again afterwards to get its final credential.
    keys.setAccessKey(
        AccessKey(std::move(key), ctx.cmd.commandConfigs.tunnelIdentifier.value_or("")).withAccepted(accepted));
  }
};
using Step = bool (*)(const In&);

// --- The flags both roads apply ---

// Start-up stores "--key" as given (the older forms settle it later);
// re-configuration takes a non-empty key as the new one and is ready.
bool key(const In& in) {
  // The start-up value is provisional: it lets missingKey see that a key was given, and
  // olderKeyAndPositionals stores the final one after the identifiers are settled. That is why it
  // is not marked accepted here.
  if (in.startup()) {
    if (auto key = in.p.optText("key")) in.storeKey(*key, false);
    return true;
  }
  if (!in.p.isSet("key")) return true;
  in.storeKey(in.p.text("key"), true);
  return true;
}

// The command line sent with the tunnel request, secrets masked: at
// start-up the process's arguments, on re-configuration the executable's
// path and the text.
bool loggingForService(const In& in) {
  if (!in.p.isTrue("enableLoggingForAPI")) return true;
  auto& cc = in.cc();
  cc.logCmdParams = true;
  if (in.startup()) {
    cc.cmdParams = text::joinArgs(maskArgs(in.ctx.cmd.cmdLineArray, SECRET_MASK));
  } else {
    const std::string& exe = in.ctx.process.executablePath;
    // Without a known executable path the program's name stands in, so the line still begins with
    // a command. The arguments are joined first and masked as one text.
    std::string line = exe.empty() ? in.ctx.env.binaryName : exe;
    for (const auto& arg : in.parsed.args) line += " " + arg;
    cc.cmdParams = maskCommandText(line);
  }
  return true;
}

bool logFile(const In& in) {
  if (auto path = in.p.optText("logFile")) in.cc().logFilePath = *path;
  return true;
}

bool forceSwitches(const In& in) {
  // Both switches are assigned, not just turned on, so a re-configuration without these flags
  // switches them off again.
  in.ctx.switches.forwardAllHosts = in.p.isTrue("forcelocal");
  in.ctx.switches.forceProxy = in.p.isTrue("forceproxy");
  return true;
}

bool only(const In& in) {
  if (auto only = in.p.optText("only")) {
    in.ctx.switches.hostOnly = true;
    in.cc().hostOnly = *only;
  }
  return true;
}

// Start-up counts a value that is set, re-configuration any value given.
bool verbose(const In& in) {
  // The value is dereferenced without a further check, so the condition before it must guarantee
  // that one is present.
  if (in.startup() ? in.p.isSet("verbose") : in.p.given("verbose")) in.cc().logLevel = *in.p.get("verbose");
  return true;
}

ProxyRecord proxyRecord(const ParseResult& p, ProxyRecord::Type type, const char* host, const char* port,
                        const char* user, const char* pass) {
  ProxyRecord r;
  r.type = type;
  r.host = p.text(host);
  // A port that was not given leaves the record's default in place, and absent credentials stay
  // absent instead of becoming empty texts.
  if (auto v = p.optText(port)) r.port = *v;
  r.username = p.optText(user);
  r.password = p.optText(pass);
  return r;
}

// At start-up a proxy without credentials of its own takes those the
// supervisor's discovery found.
bool proxy(const In& in) {
  if (!in.p.isSet("proxyHost")) return true;
  auto& cc = in.cc();
  in.ctx.switches.setUpProxy = true;
  cc.cmdLineProxy = "--proxy-host";
  cc.proxy = proxyRecord(in.p, ProxyRecord::Type::HostPort, "proxyHost", "proxyPort", "proxyUser", "proxyPass");
  // Either flag alone is enough to keep the discovered pair out: with "--proxy-user" but no
  // password, the user's name is never combined with a discovered password.
  if (in.startup() && !in.p.given("proxyUser") && !in.p.given("proxyPass")) {
    if (auto found = discoveredProxyCredentials()) {
      cc.proxy->username = found->first;
      cc.proxy->password = found->second;
    }
  }
  return true;
}

// On re-configuration a local proxy asks for no proxy set-up.
bool localProxy(const In& in) {
  if (!in.p.isSet("localProxyHost")) return true;
  auto& cc = in.cc();
  if (!in.startup()) in.ctx.switches.setUpProxy = false;
  cc.cmdLineProxy = "--local-proxy-host";
  cc.localProxy = proxyRecord(in.p, ProxyRecord::Type::LocalProxy, "localProxyHost", "localProxyPort", "localProxyUser",
                              "localProxyPass");
  return true;
}

bool connectTimeout(const In& in) {
  if (in.p.isSet("connect-timeout")) in.cc().connectTimeout = in.p.text("connect-timeout");
  return true;
}

// QUORVANE_USER wins over QUORVANE_USERNAME; empty values count as none.
bool userName(const In& in) {
  // The names are tried in rising priority, and each non-empty value overwrites the one before it.
  // Swapping them would reverse which variable wins.
  for (const char* name : {"QUORVANE_USERNAME", "QUORVANE_USER"}) {
    if (auto user = platform::getEnv(name); user && !user->empty()) in.rc().userName = *user;
  }
  return true;
}

bool serviceHost(const In& in) {
  if (in.p.isSet("qvHost")) in.rc().qvHost = in.p.text("qvHost");
  return true;
}

// The proxy record is replaced whole, including its credentials. Both step lists run pacFile after
// proxy, so when both flags are given the PAC record is the one left by these two steps.
void usePacFile(const In& in, const std::string& path) {
  auto& cc = in.cc();
  in.ctx.switches.setUpProxy = true;
  cc.usePacConfig = "--pac-file";
  cc.pacFile = path;
  cc.proxy = ProxyRecord{ProxyRecord::Type::PacFile, {}, nullptr, std::nullopt, std::nullopt};
}

bool pacFile(const In& in) {
  if (auto path = in.p.optText("pacFile")) usePacFile(in, *path);
  return true;
}

bool diagnostics(const In& in) {
  in.cc().debugUtil = in.p.isTrue("debug-utility");
  if (auto url = in.p.optText("debug-url")) in.cc().debugURL = *url;
  return true;
}

bool enterprise(const In& in) {
  if (!in.p.isTrue("enterprise")) return true;
  in.cc().enterprise = true;
  // This replaces a host taken from the service host flag, because both lists run serviceHost
  // earlier.
  in.rc().qvHost = in.ctx.env.enterprise.quorvaneServer;
  return true;
}

bool customRepeater(const In& in) {
  if (in.p.isSet("customRepeater")) in.ctx.switches.customRepeater = in.p.text("customRepeater");
  return true;
}

bool certificates(const In& in) {
  in.cc().useSystemCA = in.p.isTrue("use-system-installed-ca");
  if (auto ca = in.p.optText("use-ca-certificate")) in.cc().windowsCertificate = *ca;
  return true;
}

// Ports are looked up as plain texts later, so the blanks around them go.
bool httpsPorts(const In& in) {
  if (!in.p.isSet("https-ports")) return true;
  auto& ports = in.cc().httpsPorts;
  ports = text::split(in.p.text("https-ports"), ',');
  if (!in.startup()) {
    // For "443, 8443" the split gives "443" and " 8443", and the list receives "443" and "8443".
    // Entries are appended, so ports already in the list stay.
    for (const auto& port : *ports) in.ctx.switches.SSL_ALLOWED_PORTS.emplace_back(text::trim(port));
  }
  return true;
}

bool clientProtocol(const In& in) {
  if (in.p.isSet("client-protocol"))
    in.ctx.cmd.clientPreferredProtocol = CommandFilters(in.ctx).parseClientProtocol(in.p.text("client-protocol"));
  return true;
}

bool hostFilters(const In& in) {
  auto& cc = in.cc();
  CommandFilters filters(in.ctx);
  // A flag that was not given yields an empty list, the same as a flag whose patterns were all
  // refused; in both cases no matchers are built from it.
  auto accepted = [&](const char* flag) {
    return in.p.given(flag) ? filters.filterValidRegex(in.p.list(flag)) : std::vector<std::string>{};
  };
  cc.includeHosts = accepted("include-hosts");
  if (!cc.includeHosts.empty())
    QvUtils::buildHostMatchers(in.ctx.log, cc.includeHosts, in.ctx.hostFilters.hostAllowedRegexes,
                               in.ctx.hostFilters.hostAllowedSubnets);
  cc.excludeHosts = accepted("exclude-hosts");
  if (!cc.excludeHosts.empty())
    QvUtils::buildHostMatchers(in.ctx.log, cc.excludeHosts, in.ctx.hostFilters.hostDisallowedRegexes,
                               in.ctx.hostFilters.hostDisallowedSubnets);
  return true;
}

// --- Re-configuration only ---

bool unrecognized(const In& in) {
  if (in.p.positionals.empty()) return true;
  std::vector<std::string> leftover;
  for (const auto& positional : in.p.positionals) leftover.push_back(positional.text);
  in.ctx.cmd.unrecognizedArgs = std::move(leftover);
  return true;
}

// --- Start-up only ---

bool trustedHosts(const In& in) {
  if (!in.p.isSet("trusted-hosts")) return true;
  for (auto& origin : text::split(in.p.text("trusted-hosts"), ','))
    in.ctx.identity.POSSIBLE_ACCES_HEADER_VALUES.push_back(origin);
  return true;
}

// Returning false matters as much as the help itself: it keeps the remaining steps from running
// while the process ends.
bool endWithHelp(Context& ctx) {
  ctx.cmd.isPrintHelpMessage = true;
  ctx.fatal->helpAndExit({"", "error", std::nullopt, false});
  return false;
}

bool help(const In& in) { return !in.p.isTrue("help") || endWithHelp(in.ctx); }

bool version(const In& in) {
  if (!in.p.isTrue("version")) return true;
  commandline::processVersion(in.ctx);
  return false;
}

// The process arguments are searched directly here, not the parsed flags.
bool utcLogging(const In& in) {
  if (in.ctx.process.hasArg("--utc-logging")) in.ctx.log.utcLogging = true;
  return true;
}

bool disableDashboard(const In& in) {
  if (!in.p.isTrue("disableDashboard")) return true;
  in.ctx.log.infoMain("Skipping initialisation of configuration console because: user disabled setup");
  // missingKey reads this later: with the dashboard disabled, a start without a key ends the
  // process instead of opening the dashboard to ask for one.
  in.cc().disableKavrel = true;
  in.ctx.identity.enableKavrelDashboard = false;
  return true;
}

bool processSwitches(const In& in) {
  // This must run before localIdentifier, whose app rules flip onlyGantrel; assigning it
  // afterwards would discard that flip.
  in.ctx.identity.onlyGantrel = in.p.isTrue("onlyGantrel");
  in.ctx.identity.killOtherRunning = in.p.isTrue("force");
  return true;
}

bool identifier(const In& in) {
  if (!in.p.isSet("identifier")) return true;
  const std::string id = in.p.text("identifier");
  in.ctx.identity.machineId = id;
  // Only the part before the first colon is used: "m1:x" gives "nativeapp:m1". Without a colon,
  // find returns npos and the whole text is taken. The localIdentifier step reads the result, so
  // this one has to come first.
  in.ctx.identity.appIdentifier = QvAppCompatibility::APP_IDENTIFIER_PREFIX + id.substr(0, id.find(':'));
  return true;
}

// Without "--local-identifier" the app's rules may give one.
bool localIdentifier(const In& in) {
  // An identifier flag that is given takes precedence even when its value is empty; the app rules
  // are then not consulted.
  if (in.p.given("localIdentifier")) return commandline::applyLocalIdentifier(in.ctx, in.p.text("localIdentifier"));
  return applyAppRules(in.ctx);
}

bool region(const In& in) {
  if (!in.p.isSet("region")) return true;
  in.rc().repeaterAddress = std::vector<std::string>{in.p.text("region")};
  in.cc().forcedRepeater = in.p.text("region");
  return true;
}

bool publicInterface(const In& in) {
  // With "--no-container" as well, the value becomes an explicit false and the servers listen on
  // loopback. Without the public interface flag it is left as it was.
  if (in.p.isTrue("public-interface-services")) in.cc().publicInterfaceServices = !in.p.isTrue("no-container");
  return true;
}

bool folder(const In& in) {
  if (auto path = in.p.optText("folder")) {
    in.ctx.switches.localServerFlag = 1;
    in.cc().path = *path;
    in.ctx.switches.localFolderPath = *path;
  }
  return true;
}

bool parallelRuns(const In& in) {
  if (in.p.given("parallelRuns")) in.cc().parallelRuns = *in.p.get("parallelRuns");
  return true;
}

bool settingsFile(const In& in) {
  if (in.p.isSet("conf")) in.ctx.identity.config_file_path = in.p.text("conf");
  return true;
}

bool app(const In& in) {
  if (!in.p.isSet("app")) return true;
  in.ctx.identity.isApp = true;
  in.ctx.identity.userSpecifiedForksCount = 1;
  // The source step runs after this one, so an explicit "--source" replaces "app".
  in.ctx.analytics.SOURCE = "app";
  if (in.p.isSet("app-version")) in.ctx.identity.installerVersion = in.p.text("app-version");
  return true;
}

bool source(const In& in) {
  if (in.p.isSet("source")) in.ctx.analytics.SOURCE = in.p.text("source");
  return true;
}

bool ntlm(const In& in) {
  if (!in.p.isSet("ntlm-username")) return true;
  auto& cc = in.cc();
  cc.ntlmUsername = in.p.text("ntlm-username");
  if (auto pass = in.p.optText("ntlm-password")) cc.ntlmPassword = *pass;
  cc.ntlmDomain = in.p.text("ntlm-domain");
  cc.ntlmWorkstation = in.p.text("ntlm-workstation");
  return true;
}

bool containerNotices(const In& in) {
  auto& ctx = in.ctx;
  // Only the main process prints these notices, so forks do not repeat them. The public interface
  // notice takes precedence when both flags are present.
  if (!ctx.identity.isMainProcess) return true;
  const auto& infos = ctx.env.infos;
  if (ctx.process.hasArg("--public-interface-services")) {
    if (auto notice = platform::getEnv(EnvVars::DETECTED_SANDBOX_LOG); notice && !notice->empty())
      ctx.log.print(QvLogLevel::Other, *notice);
    ctx.log.info(infos.RUNNING_PUBLIC_INTERFACE);
  } else if (ctx.process.hasArg("--no-container")) {
    ctx.log.info(infos.SANDBOX_DISABLE_FLAG_PASSED);
    ctx.log.info(infos.SANDBOX_DISABLED_QUALIFY_MSG);
  }
  return true;
}

// --- The older forms, after every "--" flag, so that they win ---

// Where the dashboard can ask for a missing key it is opened for it;
// elsewhere the process ends.
bool missingKey(const In& in) {
  const auto& o = in.parsed.older;
  const size_t left = o.positionalsAtKeyCheck;
  const bool hasKey = in.keys.accessKey().hasKey();
  // With the folder flag, two positionals and no stored key count as missing, while three do not.
  // Without it, only zero positionals count, and the app is exempt. A key from "--key" satisfies
  // both forms, but an empty one does not.
  const bool missing =
      o.folderFlag ? left < 3 && !hasKey : left == 0 && !hasKey && !in.ctx.identity.isApp.value_or(false);
  if (!missing) return true;
  // Start-up goes on without a key here; the recorded code 2001 keeps the reason. A daemon
  // instance never takes this way.
  if (!in.cc().disableKavrel.value_or(false) && !in.ctx.identity.daemonInstance.value_or(false)) {
    in.ctx.identity.enableKavrelDashboard = true;
    in.ctx.cmd.keyErrorCode = 2001;
    return true;
  }
  in.ctx.fatal->helpAndExit({o.folderFlag ? "Atleast two arguments are required!" : "Atleast one argument is required!",
                             "error", 2001, true});
  CatalogueOptions withLink;
  withLink.printErrorCodeLink = true;
  consoleErrorCode(in.ctx, 2001, withLink);
  return false;
}

bool olderHead(const In& in) {
  const auto& o = in.parsed.older;
  auto& cc = in.cc();
  in.ctx.identity.nodeExecMode = "binary";
  if (platform::getEnv(EnvVars::FORKED_PROCESS_ID)) in.ctx.identity.skipVersionUpdate = true;
  // The command line is recorded before help and version are looked at, since either of them ends
  // the steps.
  if (o.enableLoggingForAPI) {
    cc.logCmdParams = true;
    cc.cmdParams = text::joinArgs(maskArgs(in.ctx.cmd.cmdLineArray, SECRET_MASK));
  }
  if (o.help) return endWithHelp(in.ctx);
  if (o.version) {
    commandline::processVersion(in.ctx);
    return false;
  }
  // This has to precede missingKey, which reads daemonInstance to decide between opening the
  // dashboard and ending the process.
  if (o.daemonInstance) in.ctx.identity.daemonInstance = true;
  if (o.logFile) cc.logFilePath = *o.logFile;
  return missingKey(in);
}

// Older switches only switch on.
bool olderSettings(const In& in) {
  const auto& o = in.parsed.older;
  auto& cc = in.cc();
  if (o.folderFlag) in.ctx.switches.localServerFlag = 1;
  if (o.logLevel) cc.logLevel = *o.logLevel;
  if (o.onlyGantrel) in.ctx.identity.onlyGantrel = true;
  if (o.force) in.ctx.identity.killOtherRunning = true;
  if (o.forceLocal) in.ctx.switches.forwardAllHosts = true;
  if (o.forceProxy) in.ctx.switches.forceProxy = true;
  if (o.region) {
    in.rc().repeaterAddress = std::vector<std::string>{*o.region};
    cc.forcedRepeater = *o.region;
  }
  if (o.parallelRuns) cc.parallelRuns = *o.parallelRuns;
  // The identifiers are applied before olderKeyAndPositionals runs, because the key stored there
  // takes its credential from the identifier in force. One that fails stops start-up.
  for (const auto& [form, id] : o.identifiers) {
    if (!commandline::setLocalIdentifier(in.ctx, id, form)) return false;
  }
  // An older proxy form is applied after the PAC file and overwrites its record, the reverse of
  // the order among the "--" flags.
  if (o.pacFile) usePacFile(in, *o.pacFile);
  if (o.proxy) {
    cc.proxy = *o.proxy;
    cc.cmdLineProxy = "--proxy-host";
    in.ctx.switches.setUpProxy = true;
  }
  if (o.localProxy) {
    cc.localProxy = *o.localProxy;
    cc.cmdLineProxy = "--local-proxy-host";
  }
  if (o.hostOnlyMode) in.ctx.switches.hostOnly = true;
  return true;
}

// The key settles here: "-k" over "--key", else the first positional; at
// start-up every "-" of it becomes "#".
bool olderKeyAndPositionals(const In& in) {
  const auto& o = in.parsed.older;
  auto& cmd = in.ctx.cmd;
  auto& cc = cmd.commandConfigs;
  // Each source found overwrites the one before it, so a positional key, when the older forms
  // report one, is the value that stays.
  std::optional<std::string> key = in.p.optText("key");
  if (o.key) key = *o.key;
  if (o.positionalKey) {
    key = o.positionalKey->text;
    cmd.positionalKeyIndex = o.positionalKey->index;
    // The line recorded earlier was masked without knowing where the positional key stands. It is
    // built again now that the index is known, so that the key is masked too.
    if (cc.logCmdParams.value_or(false))
      cc.cmdParams = text::joinArgs(maskArgs(cmd.cmdLineArray, SECRET_MASK, cmd.positionalKeyIndex));
  }
  if (o.folder) {
    cc.path = *o.folder;
    in.ctx.switches.localFolderPath = *o.folder;
  }
  // The replacement comes before the identifier is joined on, so the joining "-" survives: key
  // "ab-cd" with identifier "x" is stored as "ab#cd" and gives the credential "ab#cd-x".
  if (key && !key->empty()) std::replace(key->begin(), key->end(), '-', '#');
  // This runs even when no key was found, and then stores a value without one.
  in.storeKey(std::move(key), false);
  if (o.hostOnly) cc.hostOnly = *o.hostOnly;
  if (o.leftover && !o.leftover->text.empty() && !cc.enterprise.value_or(false)) {
    // A leftover that stood where a secret belongs is not shown.
    const bool secret = isMaskedPosition(cmd.cmdLineArray, o.leftover->index, cmd.positionalKeyIndex);
    CatalogueOptions leftover;
    leftover.values = {{"passed_value", secret ? std::string(SECRET_MASK) : o.leftover->text}};
    consoleErrorCode(in.ctx, 4001, leftover);
  }
  return true;
}

// The two roads, step by step.
constexpr Step STARTUP_STEPS[] = {
    trustedHosts,
    help,
    key,
    version,
    utcLogging,
    disableDashboard,
    loggingForService,
    logFile,
    processSwitches,
    forceSwitches,
    only,
    identifier,
    localIdentifier,
    verbose,
    region,
    proxy,
    localProxy,
    connectTimeout,
    publicInterface,
    folder,
    userName,
    serviceHost,
    parallelRuns,
    pacFile,
    diagnostics,
    enterprise,
    customRepeater,
    certificates,
    settingsFile,
    app,
    source,
    httpsPorts,
    clientProtocol,
    ntlm,
    hostFilters,
    containerNotices,
    olderHead,
    olderSettings,
    olderKeyAndPositionals,
};
// No step here sets the local identifier, so the new key is stored under the one already in force.
// Help, version and the older forms have no part in this list.
constexpr Step RECONFIGURATION_STEPS[] = {
    key,        userName,       unrecognized, forceSwitches,  proxy,       localProxy,  hostFilters,
    httpsPorts, clientProtocol, certificates, pacFile,        serviceHost, verbose,     loggingForService,
    logFile,    connectTimeout, only,         customRepeater, enterprise,  diagnostics,
};

}  // namespace

ParsedFlags parseFlags(std::vector<std::string> args, const ParserOptions& options, ApplyMode mode) {
  ParsedFlags parsed;
  parsed.flags = parseCommandLine(args, options);
  // On re-configuration the older forms are not read and `older` keeps its defaults; none of that
  // list's steps looks at it.
  if (mode == ApplyMode::Startup) parsed.older = readOlderForms(parsed.flags);
  parsed.args = std::move(args);
  return parsed;
}

bool applyFlags(const ParsedFlags& parsed, Context& ctx, AccessKeyDoor& keys, ApplyMode mode) {
  const In in{parsed, parsed.flags, ctx, keys, mode};
  auto run = [&in](const auto& steps) {
    // all_of calls the steps in order and stops at the first false. What earlier steps changed
    // stays changed, so false means the process is ending, not that the old configuration is back.
    return std::all_of(std::begin(steps), std::end(steps), [&in](Step step) { return step(in); });
  };
  return mode == ApplyMode::Startup ? run(STARTUP_STEPS) : run(RECONFIGURATION_STEPS);
}

}  // namespace qv
