/*
 * Changes the settings of a running process from a flag text. The steps work on the context, key
 * door and hooks they are given. A Draft gives them copies of the settings and the key, so that
 * resetting, parsing and checking leave the live ones alone until `commit` moves the copies in. A
 * Draft's hooks throw for routing, certificates and diagnostics, so `postProcess` belongs to the
 * live object. Validation collects problems instead of ending the process, and the argument list
 * is cleared and refilled so that forks started later follow the new record.
 */
#include "config/CommandReconfiguration.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include "config/ApplyFlags.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/FlagTable.hpp"
#include "config/HostPatterns.hpp"
#include "config/Masking.hpp"
#include "config/StartupChecks.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/LogFile.hpp"
#include "logging/QvLogger.hpp"
#include "logging/SecretText.hpp"
#include "net/Text.hpp"
#include "platform/ProcessTitle.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

constexpr const char* RECONF_HOST_PORT_PROBLEM = "Invalid value for host_port param";
constexpr const char* RECONF_PAC_PARSE_PROBLEM = "Unable to parse pac-file. Please check for syntax errors.";

// Flags of the settings a re-configuration leaves alone (the local
// identifier, identifier-only mode, worker count, region, NTLM, container,
// dashboard and settings-file choices). They stay in the argument list, so
// that forks started later keep them as the main worker does.
const std::set<std::string>& reconfKeptFlagRows() {
  // These are the rows' own names, not their aliases: `clearCommandLineArray` looks up `row.name`
  // here before it builds the written form from the alias.
  static const std::set<std::string> rows{"onlyGantrel",
                                          "localIdentifier",
                                          "region",
                                          "parallelRuns",
                                          "disableProxyDiscovery",
                                          "enableUTCLogging",
                                          "no-container",
                                          "conf",
                                          "ntlm-username",
                                          "ntlm-password",
                                          "ntlm-domain",
                                          "ntlm-workstation",
                                          "public-interface-services",
                                          "disableDashboard",
                                          "config-file",
                                          "identifier",
                                          "trusted-hosts"};
  return rows;
}

std::string reconfJoin(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// An empty path counts as missing, and so does one whose lookup fails, because the error code
// keeps `exists` from throwing.
bool reconfPathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Tests the folder around the path, as a log file itself need not exist yet.
bool reconfFolderExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(parentFolderOf(path), ec);
}

// The catalogue lines of an entry, the link line after the last.
void reconfLines(Context& ctx, int code, std::initializer_list<int> indexes,
                 const std::vector<std::pair<std::string, std::string>>& values = {}) {
  size_t n = 0;
  for (int index : indexes) {
    CatalogueOptions options;
    options.printableIndex = index;
    options.values = values;
    options.printErrorCodeLink = ++n == indexes.size();
    consoleErrorCode(ctx, code, options);
  }
}

void reconfEntry(Context& ctx, int code, const std::vector<std::pair<std::string, std::string>>& values = {}) {
  CatalogueOptions options;
  options.values = values;
  options.printErrorCodeLink = true;
  consoleErrorCode(ctx, code, options);
}

// An empty user name counts as no user. Only an absent password is a problem; an empty one counts
// as given.
bool reconfUserWithoutPassword(const std::optional<ProxyRecord>& proxy) {
  return proxy && proxy->username && !proxy->username->empty() && !proxy->password;
}

// A value of the record that counts as set for the rebuilt argument list.
bool reconfLogLevelSet(const std::optional<nlohmann::json>& level) {
  // The false that `resetConfiguration` stores counts as not set, while a number counts as set
  // even when it is 0.
  if (!level || level->is_null()) return false;
  if (level->is_boolean()) return level->get<bool>();
  if (level->is_string()) return !level->get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

std::string onlyItemHost(std::string host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (host.rfind(scheme, 0) == 0) {
      host.erase(0, scheme.size());
      break;
    }
  }
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  // A lone star becomes a blank, which `isValidOnlyItemHost` lets through; the star itself would
  // fail there, since it wants a "." behind it.
  return host == "*" ? " " : host;
}

// A star is allowed once, at the start and followed by a dot: "*.shop.test" passes, while
// "*shop.test", "a.*.test" and "*.*.test" do not.
bool isValidOnlyItemHost(const std::string& host) {
  if (host.find_first_of("?[]+{}") != std::string::npos) return false;
  const auto star = host.find('*');
  if (star == std::string::npos) return true;
  return star == 0 && host.find('*', 1) == std::string::npos && host.size() > 1 && host[1] == '.';
}

CommandReconfiguration::CommandReconfiguration(Context& ctx, AccessKeyDoor& keys, ReconfigurationHooks& hooks)
    : ctx_(ctx), keys_(keys), hooks_(hooks) {}

SettingsDraft CommandReconfiguration::draft() const {
  return SettingsDraft{ctx_.switches, ctx_.hostFilters, ctx_.cmd, ctx_.repeaterConfig, keys_.accessKey()};
}

// Moves the parts out of the draft, which is spent afterwards. The record goes in before the
// logger's switch is copied from it, so the logger gets the new value.
void CommandReconfiguration::commit(SettingsDraft draft) {
  ctx_.switches = std::move(draft.switches);
  ctx_.hostFilters = std::move(draft.hostFilters);
  // Assigned, not replaced: the logger reads its switches from this record.
  ctx_.cmd = std::move(draft.cmd);
  ctx_.repeaterConfig = std::move(draft.repeaterConfig);
  // A logger that follows no record keeps its own log-file switch in step.
  ctx_.log.isLoggingToFile = ctx_.cmd.isLoggingToFile;
  keys_.setAccessKey(std::move(draft.key));
}

// Writes the record as if "--pac-file" had been given. The proxy entry carries no host or port, so
// `populateCommandLineArray` writes the path from `pacFile` and no proxy flags.
void CommandReconfiguration::pacFileRouted(const std::string& path) {
  auto& cc = ctx_.cmd.commandConfigs;
  ctx_.switches.setUpProxy = true;
  cc.usePacConfig = "--pac-file";
  cc.pacFile = path;
  cc.proxy = ProxyRecord{ProxyRecord::Type::PacFile, {}, nullptr, std::nullopt, std::nullopt};
}

// Only the path is put back; an empty optional leaves the record without a PAC file.
void CommandReconfiguration::pacFileRefused(std::optional<std::string> kept) {
  ctx_.cmd.commandConfigs.pacFile = std::move(kept);
}

void CommandReconfiguration::folderServerListens(int port) { ctx_.switches.localServerPort = port; }

// `ctx_` is built over the copies in `settings_`, and `steps_` over `ctx_`, with the draft itself
// as both key door and hooks. Members are initialised in the order of their declaration, so that
// order must stay: settings, context, steps.
CommandReconfiguration::Draft::Draft(CommandReconfiguration& live)
    : live_(live),
      settings_(live.draft()),
      ctx_{
          live.ctx_.io,        live.ctx_.settings,  live.ctx_.identity, settings_.switches,       settings_.hostFilters,
          live.ctx_.analytics, live.ctx_.progress,  live.ctx_.env,      settings_.repeaterConfig, settings_.cmd,
          live.ctx_.log,       live.ctx_.process,   live.ctx_.fatal,    live.ctx_.catalogue,      live.ctx_.requests,
          live.ctx_.events,    live.ctx_.proxySetup},
      steps_(ctx_, *this, *this) {}

// Taken from the draft's own record and key, so that a password or key just entered is masked
// before it is committed.
std::vector<std::string> CommandReconfiguration::Draft::secrets() const {
  return secretValues(settings_.cmd.commandConfigs, settings_.key);
}

bool CommandReconfiguration::Draft::compilePacFile(const std::string& path) {
  return live_.hooks_.compilePacFile(path);
}

// Masking happens here, ahead of the live hooks, because the live record may not hold the new
// secrets yet.
void CommandReconfiguration::Draft::sendDashboardEvent(std::string name, nlohmann::ordered_json data) {
  maskSecretsInJson(data, secrets());
  live_.hooks_.sendDashboardEvent(std::move(name), std::move(data));
}

void CommandReconfiguration::Draft::resetRouting() { throw std::logic_error("A draft resets no route"); }

// `postProcess` calls this without a condition, so running it on a draft ends in this exception
// before any route is touched.
void CommandReconfiguration::Draft::addSystemCA() { throw std::logic_error("A draft adds no certificates"); }

void CommandReconfiguration::Draft::runDiagnostics(Done) { throw std::logic_error("A draft runs no diagnostics"); }

void CommandReconfiguration::Draft::installProxyRouting(std::function<void(std::optional<std::string>)>) {
  throw std::logic_error("A draft installs no route");
}

void CommandReconfiguration::resetLocalAccessKey() { keys_.setAccessKey(AccessKey()); }

// Works on the argument list alone, not on the record. The flag is searched in its written form,
// which uses the alias where a row has one.
void CommandReconfiguration::clearCommandLineArray() {
  auto& args = ctx_.cmd.cmdLineArray;
  for (const auto& row : flagRows()) {
    if (reconfKeptFlagRows().count(row.name) > 0) continue;
    const std::string form = "--" + row.alias.value_or(row.name);
    auto at = std::find(args.begin(), args.end(), form);
    if (at == args.end()) continue;
    auto last = at + 1;
    // A text flag takes the next argument with it, unless it stands last. A list takes all up to
    // the next "--": of "--include-hosts a.test b.test --force-local" the first three go. Other
    // kinds take only themselves.
    if (row.type == FlagKind::String || row.type == FlagKind::None) {
      if (last != args.end()) ++last;
    } else if (row.type == FlagKind::List) {
      while (last != args.end() && last->rfind("--", 0) != 0) ++last;
    }
    // The positional key is found where it now stands.
    auto& keyIndex = ctx_.cmd.positionalKeyIndex;
    const auto first = static_cast<size_t>(at - args.begin());
    const auto count = static_cast<size_t>(last - at);
    // With a flag and its value at 2 and 3, a key index of 5 becomes 3, an index of 3 is dropped
    // and an index of 1 stays. This must come before the erase, which makes `at` and `last`
    // unusable.
    if (keyIndex && *keyIndex >= first) {
      if (*keyIndex < first + count) {
        keyIndex.reset();
      } else {
        *keyIndex -= count;
      }
    }
    args.erase(at, last);
  }
}

// Gives the record a clean start for `initViaCLI`. The settings behind the kept flags, such as the
// local identifier, NTLM and the worker count, are left out on purpose of that list: their flags
// stay in the arguments, so their values must stay too.
void CommandReconfiguration::resetConfiguration() {
  auto& cmd = ctx_.cmd;
  auto& cc = cmd.commandConfigs;
  resetLocalAccessKey();
  ctx_.switches.forceProxy = false;
  ctx_.switches.forwardAllHosts = false;
  ctx_.switches.setUpProxy = false;
  ctx_.switches.hostOnly = false;
  // Otherwise `validateCliArgs` would report unknown arguments of an earlier text again.
  ctx_.cmd.unrecognizedArgs.reset();
  cc.servers.reset();
  // The whole list is replaced because `setUpOnlyServers` never shortens it: after an "--only"
  // with three groups, one with a single group would keep the old second and third entries.
  ctx_.repeaterConfig.localHosts = {LocalHostEntry{"*", "*", "0"}};
  cc.requestParsing = true;
  cc.verboseLogging = false;
  cc.debugLogging = false;
  // False rather than absent; `reconfLogLevelSet` treats it as unset, so no "--verbose" is written
  // for it.
  cc.logLevel = false;
  cc.cmdLineProxy.reset();
  cc.usePacConfig.reset();
  cc.pacFile.reset();
  cc.proxy.reset();
  cc.proxyCleared = true;
  cc.localProxy.reset();
  cc.hostOnly = "";
  cc.includeHosts.clear();
  cc.excludeHosts.clear();
  ctx_.hostFilters.hostAllowedRegexes.clear();
  ctx_.hostFilters.hostAllowedSubnets.clear();
  ctx_.hostFilters.hostDisallowedRegexes.clear();
  ctx_.hostFilters.hostDisallowedSubnets.clear();
  // The logger's own switch is set by the commit: a draft leaves it alone.
  cmd.isLoggingToFile = false;
  cc.logFilePath = "";
  // The record and the switches hold the ports separately and have to change together. A list of
  // just 443 is also the one that `populateCommandLineArray` leaves out.
  cc.httpsPorts = std::vector<std::string>{"443"};
  ctx_.switches.SSL_ALLOWED_PORTS = {"443"};
  cc.useSystemCA.reset();
  cc.windowsCertificate.reset();
  ctx_.switches.localServerFlag = 0;
  cc.path = "";
  ctx_.switches.localFolderPath = "";
  ctx_.switches.customRepeater = "";
  cc.connectTimeout.reset();
  // Empty means no choice: `getPreferredProtocol` still answers 4, and no "--client-protocol" is
  // written.
  cmd.clientPreferredProtocol.clear();
  cc.logCmdParams = false;
  cc.cmdParams.reset();
  cc.debugUtil = false;
  cc.debugURL = "";
  cc.enterprise = false;
}

void CommandReconfiguration::resetRouting() { hooks_.resetRouting(); }

std::string CommandReconfiguration::maskedText(const std::string& text) { return maskCommandText(text); }

// The text is cut at blanks before the flags are parsed. The flags land on whatever the record
// already holds, so a fresh configuration needs `resetConfiguration` first.
void CommandReconfiguration::initViaCLI(const std::string& text) {
  const auto options = CommandConfiguration(ctx_.settings).getConfigFromParam();
  applyFlags(parseFlags(text::split(text, ' '), options, ApplyMode::Reconfiguration), ctx_, keys_,
             ApplyMode::Reconfiguration);
}

// Goes on after a problem, so one call can return several; an empty list means the settings are
// accepted. It also changes the record, making the PAC path absolute and filling in the forwarded
// servers, so it has to run before `postProcess`.
std::vector<ReconfigurationProblem> CommandReconfiguration::validateCliArgs() {
  auto& cc = ctx_.cmd.commandConfigs;
  const auto& errors = ctx_.env.errors;
  std::vector<ReconfigurationProblem> problems;

  // Unknown arguments are announced to the dashboard but add no problem, so they do not stop the
  // change.
  if (ctx_.cmd.unrecognizedArgs) {
    nlohmann::ordered_json data;
    data["args"] = maskTextParts(*ctx_.cmd.unrecognizedArgs);
    hooks_.sendDashboardEvent("CLI_ARGS_UNRECOGNIZED", std::move(data));
  }
  if (cc.logFilePath && !cc.logFilePath->empty() && !reconfFolderExists(*cc.logFilePath))
    problems.push_back({errors.LOGFILE_PATH_ERROR, std::nullopt});
  if (const auto& key = keys_.accessKey(); key.hasKey() && !isValidKeyForm(*key.key())) {
    problems.push_back({errors.AUTH_TOKEN_ALPHA_NUMERIC, 3001});
    reconfEntry(ctx_, 3001);
  }
  // The existence test does not end the PAC checks: a missing file is still handed to
  // `validatePacFile`, so one path can add both 3013 and 3012.
  if (cc.pacFile) {
    if (!reconfPathExists(*cc.pacFile)) {
      problems.push_back({"Pac File \"" + *cc.pacFile + "\" doesn't exist!", 3013});
      reconfEntry(ctx_, 3013, {{"pac_file_path", absolutePath(*cc.pacFile)}});
    }
    // The emptiness test protects `front()`, which is undefined on an empty string. The compiler
    // hook and the argument list then get the absolute path.
    if (!cc.pacFile->empty() && cc.pacFile->front() != '/') cc.pacFile = absolutePath(*cc.pacFile);
    if (auto problem = validatePacFile()) problems.push_back(*problem);
  }
  // A PAC record has no host or port, so these checks must not reach it.
  const bool upstream = cc.proxy && cc.proxy->type == ProxyRecord::Type::HostPort;
  if (upstream && reconfUserWithoutPassword(cc.proxy)) problems.push_back({errors.NO_PASSWORD_PROXY, std::nullopt});
  if (upstream && !cc.proxy->host.empty() && !isValidFlagPort(cc.proxy->port)) {
    problems.push_back({errors.INVALID_PROXY_PORT, 3010});
    reconfEntry(ctx_, 3010);
  }
  if (reconfUserWithoutPassword(cc.localProxy)) problems.push_back({errors.NO_PASSWORD_LOCAL_PROXY, std::nullopt});
  if (cc.localProxy && !cc.localProxy->host.empty() && !isValidFlagPort(cc.localProxy->port)) {
    problems.push_back({errors.INVALID_LOCAL_PROXY_PORT, 3009});
    reconfEntry(ctx_, 3009);
  }
  // A proxy flag together with a PAC file is reported to the user but is no problem of the result,
  // so the change goes on.
  if (cc.cmdLineProxy && !cc.cmdLineProxy->empty() && cc.usePacConfig && !cc.usePacConfig->empty()) {
    CatalogueOptions options;
    options.values = {{"command_line_proxy_flag", *cc.cmdLineProxy}};
    consoleErrorCode(ctx_, 1005, options);
  }
  if (cc.windowsCertificate && !reconfPathExists(*cc.windowsCertificate))
    problems.push_back({"Certificate File at \"" + *cc.windowsCertificate + "\" doesn't exist!", std::nullopt});
  // Stops at the first bad port: the list adds one problem however many entries are wrong.
  if (cc.httpsPorts) {
    for (const auto& port : *cc.httpsPorts) {
      if (!readAsNumber(port)) {
        problems.push_back({"Please enter a valid Port Number.", std::nullopt});
        break;
      }
    }
  }
  // A value without a comma cannot hold a host and a port. It still reaches `setUpHostOnlyConfig`
  // below, so "shop.test" alone normally yields two problems with 3006.
  if (ctx_.switches.hostOnly && (!cc.hostOnly || cc.hostOnly->find(',') == std::string::npos)) {
    problems.push_back({errors.INVALID_LOCAL_SERVER_HOSTS, 3006});
    reconfLines(ctx_, 3006, {0, 1, 2}, {{"provided_hostname", cc.hostOnly.value_or("")}});
  }
  // "--only" is refused next to include or exclude lists, and gives way with a warning when all
  // hosts are forwarded. Without it, the single wildcard entry is set up.
  if (ctx_.switches.hostOnly) {
    if (!cc.includeHosts.empty() || !cc.excludeHosts.empty()) {
      ctx_.log.errorLine(errors.ONLY_COMPAT_MODE);
      ctx_.log.errorLine(errors.ONLY_SUGGESTION);
      problems.push_back({errors.ONLY_COMPAT_MODE, std::nullopt});
    } else if (ctx_.switches.forwardAllHosts.value_or(false)) {
      ctx_.log.warnMain(ctx_.env.warnings.ONLY_IGNORED);
      ctx_.log.warnMain(ctx_.env.warnings.SUGGEST_FIREWALL);
      ctx_.switches.hostOnly = false;
      commandline::setUpForceLocalConfig(ctx_);
    } else if (auto problem = setUpHostOnlyConfig(cc.hostOnly.value_or(""))) {
      problems.push_back(*problem);
    }
  } else {
    commandline::setUpForceLocalConfig(ctx_);
  }
  return problems;
}

std::optional<ReconfigurationProblem> CommandReconfiguration::setUpHostOnlyConfig(const std::string& hostOnly) {
  const auto fault = setUpOnlyServers(hostOnly, ctx_.cmd.commandConfigs, ctx_.repeaterConfig);
  if (!fault) return std::nullopt;
  if (fault->part == OnlyGroupFault::Part::PortOrHost) {
    reconfLines(ctx_, 3006, {0, 1, 3, 4}, {{"provided_port", fault->given}});
  } else {
    reconfLines(ctx_, 3006, {0, 1, 5}, {{"provided_ssl", fault->given}});
  }
  return ReconfigurationProblem{RECONF_HOST_PORT_PROBLEM, 3006};
}

// Fills the server list and the repeater's host list side by side. A fault stops at once and
// leaves the groups before it in place, plus an empty last server, so a caller must not use the
// record after one.
std::optional<OnlyGroupFault> setUpOnlyServers(const std::string& hostOnly, CommandConfigs& configs,
                                               RepeaterConfig& repeaterConfig) {
  auto& servers = configs.servers.emplace();
  auto& localHosts = repeaterConfig.localHosts;
  const auto items = text::split(hostOnly, ',');
  // Rounds up, so that an incomplete last group is looked at and refused: six items make (6 + 2) /
  // 3 = 2 groups, and four items also make 2, the second without a port.
  const size_t groups = (items.size() + 2) / 3;
  for (size_t group = 0; group < groups; ++group) {
    // Only the second and third items can be absent. The first of a group always exists because of
    // the rounding above, which is why `*item(0)` needs no test.
    auto item = [&](size_t k) -> std::optional<std::string> {
      const size_t at = group * 3 + k;
      return at < items.size() ? std::optional<std::string>(items[at]) : std::nullopt;
    };
    servers.emplace_back();
    const std::string host = onlyItemHost(*item(0));
    const auto portText = item(1);
    const auto sslText = item(2);
    // NAN stands for an absent or unreadable number, so one test below covers both.
    const double port = portText ? parseLeadingInteger(*portText).value_or(NAN) : NAN;
    const double ssl = sslText ? parseLeadingInteger(*sslText).value_or(NAN) : NAN;
    if (std::isnan(port) || port == 0 || port > 65535 || port < 0 || !isValidOnlyItemHost(host))
      return OnlyGroupFault{OnlyGroupFault::Part::PortOrHost, portText.value_or("")};
    if (std::isnan(ssl) || ssl > 1 || ssl < 0) return OnlyGroupFault{OnlyGroupFault::Part::Ssl, sslText.value_or("")};
    const auto portNumber = static_cast<int64_t>(port);
    const auto sslNumber = static_cast<int64_t>(ssl);
    servers.back() = ServerEntry{host, portNumber, sslNumber};
    if (localHosts.size() <= group) localHosts.resize(group + 1);
    // The same values in two forms: the server entry holds port and ssl as integers, this one as
    // text.
    localHosts[group] = LocalHostEntry{host, std::to_string(portNumber), std::to_string(sslNumber)};
  }
  return std::nullopt;
}

// The second line carries the link, so that it appears once and after the whole message.
std::optional<ReconfigurationProblem> CommandReconfiguration::validatePacFile() {
  const std::string path = ctx_.cmd.commandConfigs.pacFile.value_or("");
  if (hooks_.compilePacFile(path)) return std::nullopt;
  CatalogueOptions line0;
  line0.printableIndex = 0;
  line0.values = {{"provided_location", path}};
  consoleErrorCode(ctx_, 3012, line0);
  CatalogueOptions line1;
  line1.printableIndex = 1;
  line1.printErrorCodeLink = true;
  consoleErrorCode(ctx_, 3012, line1);
  return ReconfigurationProblem{RECONF_PAC_PARSE_PROBLEM, 3012};
}

// Tries the named file first and falls back to the default one on failure. Whether a default was
// taken earlier is noted at the start, because it decides below if a missing folder is passed
// over.
void CommandReconfiguration::applyLogFile() {
  auto& cmd = ctx_.cmd;
  auto& cc = cmd.commandConfigs;
  if (!cc.logFilePath || cc.logFilePath->empty()) return;
  // A file the user named is no default file: its notices do not apply.
  const bool defaultTakenBefore = cmd.defaultLogPathSet;
  cmd.isDefaultFileSet = false;
  const auto ec = writeLogsIntoFile(ctx_);
  if (!ec) return;
  // A path that is missing is dropped quietly unless a default file was taken before. Other
  // failures, such as a denied permission, go on to the default file.
  const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (missing && !defaultTakenBefore) return;
  CatalogueOptions notice;
  notice.printableIndex = 0;
  consoleErrorCode(ctx_, 1003, notice);
  cmd.defaultLogPathSet = true;
  // The old path is copied before the record is overwritten, as `putLogFileArgument` needs both.
  const std::string previous = *cc.logFilePath;
  const std::string path = defaultLogFilePath();
  CatalogueOptions noDefault;
  noDefault.printableIndex = 3;
  // Without a default path the record gets an empty one, so the second attempt below is skipped
  // and no "--log-file" is written from it.
  if (path.empty()) consoleErrorCode(ctx_, 1003, noDefault);
  cc.logFilePath = path;
  putLogFileArgument(cmd.cmdLineArray, previous, path);
  cmd.isDefaultFileSet = true;
  cmd.defaultFileSetCode = 1003;
  if (!path.empty() && writeLogsIntoFile(ctx_)) consoleErrorCode(ctx_, 1003, noDefault);
}

// Acts on a record that has passed the checks. `done` runs at the end of the route, perhaps long
// after this call returns, so the object and its context must still exist then.
void CommandReconfiguration::postProcess(ReconfigurationHooks::Done done) {
  auto& cc = ctx_.cmd.commandConfigs;
  redactProcessTitle();
  applyLogFile();
  applyLogLevel(ctx_);
  const bool forceLocal = ctx_.switches.forwardAllHosts.value_or(false);
  if (ctx_.switches.hostOnly && forceLocal) ctx_.switches.hostOnly = false;
  if (!cc.includeHosts.empty() && forceLocal) ctx_.log.warnMain(ctx_.env.warnings.INCLUDE_WITH_FORCE_LOCAL);
  if (cc.debugURL && !cc.debugURL->empty() && cc.debugURL->rfind("http://", 0) != 0 &&
      cc.debugURL->rfind("https://", 0) != 0)
    cc.debugURL = "http://" + *cc.debugURL;
  hooks_.addSystemCA();

  auto route = [this, done = std::move(done)]() mutable {
    auto& configs = ctx_.cmd.commandConfigs;
    if (ctx_.switches.setUpProxy) {
      // A failed installation is only logged at debug level, and `done` still runs, so the caller
      // is not left waiting.
      hooks_.installProxyRouting([this, done](std::optional<std::string> failure) {
        if (failure) ctx_.log.debug(*failure);
        if (done) done();
      });
      return;
    }
    if (configs.localProxy) {
      configs.proxy = std::move(configs.localProxy);
      configs.localProxy.reset();
    }
    if (done) done();
  };
  if (cc.debugUtil.value_or(false) && cc.debugURL && !cc.debugURL->empty()) {
    hooks_.runDiagnostics(std::move(route));
  } else {
    route();
  }
}

void CommandReconfiguration::redactProcessTitle() {
  platform::setProcessTitle("QuorvaneLocal " + redactInfoFromPS(ctx_.process.args));
}

// Only appends, so `clearCommandLineArray` has to remove the old flags first or they would stand
// twice.
void CommandReconfiguration::populateCommandLineArray() {
  const auto& cc = ctx_.cmd.commandConfigs;
  auto& args = ctx_.cmd.cmdLineArray;
  auto add = [&](std::initializer_list<std::string> items) { args.insert(args.end(), items); };

  if (keys_.accessKey().hasKey()) {
    // Forks add their own identifier to the key; a key stored with this
    // process's identifier behind it goes without it.
    std::string key = *keys_.accessKey().key();
    // With the identifier "w1", a stored key "abc-w1" is written as "abc". The size test keeps a
    // key that is nothing but the suffix from becoming empty.
    if (cc.tunnelIdentifier && !cc.tunnelIdentifier->empty()) {
      const std::string suffix = "-" + *cc.tunnelIdentifier;
      if (key.size() > suffix.size() && key.ends_with(suffix)) key.resize(key.size() - suffix.size());
    }
    add({"--key", key});
  }
  if (ctx_.switches.forwardAllHosts.value_or(false)) add({"--force-local"});
  // A PAC record is left out here because "--pac-file" is written further down.
  const bool proxyWithHost = cc.proxy && cc.proxy->type != ProxyRecord::Type::PacFile && !cc.proxy->host.empty();
  auto proxyFlags = [&](const std::string& stem) {
    add({"--" + stem + "-host", cc.proxy->host, "--" + stem + "-port", valueText(cc.proxy->port)});
    if (cc.proxy->username && cc.proxy->password)
      add({"--" + stem + "-user", *cc.proxy->username, "--" + stem + "-pass", *cc.proxy->password});
  };
  // `cmdLineProxy` holds the flag the user gave and so picks the form. Both forms read `proxy`,
  // since the route step moves a local proxy there; before that move a local proxy would be
  // missing from the list.
  if (cc.cmdLineProxy == "--local-proxy-host" && proxyWithHost) proxyFlags("local-proxy");
  if (cc.cmdLineProxy == "--proxy-host" && proxyWithHost) proxyFlags("proxy");
  if (cc.hostOnly && !cc.hostOnly->empty()) add({"--only", *cc.hostOnly});
  if (cc.logFilePath && !cc.logFilePath->empty()) add({"--log-file", *cc.logFilePath});
  // One HTTPS port besides 443 counts as much as several.
  if (cc.httpsPorts && !cc.httpsPorts->empty() && *cc.httpsPorts != std::vector<std::string>{"443"})
    add({"--https-ports", reconfJoin(*cc.httpsPorts, ",")});
  if (ctx_.switches.forceProxy) add({"--force-proxy"});
  if (reconfLogLevelSet(cc.logLevel)) {
    // A bare "--verbose" stays bare: "--verbose true" would switch nothing.
    if (cc.logLevel->is_boolean()) {
      add({"--verbose"});
    } else {
      add({"--verbose", valueText(*cc.logLevel)});
    }
  }
  if (cc.windowsCertificate) add({"--use-ca-certificate", *cc.windowsCertificate});
  if (cc.useSystemCA.value_or(false)) add({"--use-system-installed-ca"});
  if (!ctx_.cmd.clientPreferredProtocol.empty()) add({"--client-protocol", ctx_.cmd.clientPreferredProtocol});
  if (cc.connectTimeout) add({"--connect-timeout", *cc.connectTimeout});
  // Each host is an argument of its own, the form in which `clearCommandLineArray` removes a list
  // again.
  if (!cc.includeHosts.empty()) {
    add({"--include-hosts"});
    args.insert(args.end(), cc.includeHosts.begin(), cc.includeHosts.end());
  }
  if (!cc.excludeHosts.empty()) {
    add({"--exclude-hosts"});
    args.insert(args.end(), cc.excludeHosts.begin(), cc.excludeHosts.end());
  }
  if (cc.pacFile) add({"--pac-file", *cc.pacFile});
  // The environment's own server needs no flag, so only a different host is passed on.
  if (!ctx_.repeaterConfig.qvHost.empty() && ctx_.repeaterConfig.qvHost != ctx_.env.quorvaneServer)
    add({"--qv-host", ctx_.repeaterConfig.qvHost});
  if (cc.logCmdParams.value_or(false)) add({"--enable-logging-for-api"});
  if (ctx_.switches.customRepeater && !ctx_.switches.customRepeater->empty())
    add({"--custom-repeater", *ctx_.switches.customRepeater});
  if (cc.enterprise.value_or(false)) add({"--enterprise"});
  if (cc.debugUtil.value_or(false)) add({"--debug-utility"});
  if (cc.debugURL && !cc.debugURL->empty()) add({"--debug-url", *cc.debugURL});
  // Forks route the folder host name to the main worker's folder server too.
  if (ctx_.switches.localServerFlag == 1 && ctx_.switches.localFolderPath && !ctx_.switches.localFolderPath->empty())
    add({"--folder", *ctx_.switches.localFolderPath});
}

}  // namespace qv
