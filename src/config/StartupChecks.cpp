// The start-up checks of the command-configuration record, in their fixed
// order: the first that fails ends the process with its catalogue code and
// nothing after it runs.

#include "config/StartupChecks.hpp"
#include "config/CommandLineProcessor.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include "config/ArgParser.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/LogFile.hpp"
#include "logging/QvLogger.hpp"
#include "records/CommandConfigs.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// These compare plain ASCII ranges and take no account of the locale, so a byte of a UTF-8
// character is neither a digit nor a letter.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
  return t;
}

// Letters of either case give 10 to 35, whatever the base; the caller has to refuse a value its
// base does not have. "g" gives 16, which `radixInteger` turns down for base 16.
int digitValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Builds the value digit by digit: "ff" in base 16 is 15, then 15 * 16 + 15 = 255. The sum is a
// double, so a very long text loses precision instead of wrapping round. One digit outside the
// base refuses the whole text.
std::optional<double> radixInteger(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  double v = 0;
  for (char c : digits) {
    const int d = digitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing. An empty path is absent too, which `checkPacFile` relies on.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Ends the process with a code; with `errorLine` the routine prints the
// message and the help hint, else the caller prints catalogue lines.
void endWith(Context& ctx, int code, std::string message, bool errorLine) {
  // Control comes back to the check that called, which may still print its catalogue lines and
  // must then return false, or the checks after it would run.
  ctx.fatal->helpAndExit({std::move(message), "error", code, !errorLine});
}

// The given lines of an entry, the link line after the last.
void printLines(Context& ctx, int code, std::initializer_list<int> indexes, const Values& values = {}) {
  size_t n = 0;
  for (int index : indexes) {
    CatalogueOptions options;
    options.printableIndex = index;
    options.values = values;
    // `n` counts the lines printed and not the index values, so the link belongs to the last one
    // in the list whatever its index is.
    options.printErrorCodeLink = ++n == indexes.size();
    consoleErrorCode(ctx, code, options);
  }
}

// Every line of an entry and its link line.
void printEntry(Context& ctx, int code, const Values& values = {}) {
  CatalogueOptions options;
  options.values = values;
  options.printErrorCodeLink = true;
  consoleErrorCode(ctx, code, options);
}

// The result points into the configuration record itself, so it holds only as long as `cc.proxy`
// is not replaced. It is null for a proxy of another type as well as for none.
const ProxyRecord* upstreamProxy(const CommandConfigs& cc) {
  return cc.proxy && cc.proxy->type == ProxyRecord::Type::HostPort ? &*cc.proxy : nullptr;
}

// Only an absent password counts as missing; one given as empty text passes. An empty user name
// counts as no user.
bool userWithoutPassword(const ProxyRecord* proxy) {
  return proxy && proxy->username && !proxy->username->empty() && !proxy->password;
}

// Without a key the dashboard asks for one where it can.
bool checkKey(Context& ctx, const AccessKey& key) {
  auto& cc = ctx.cmd.commandConfigs;
  if (key.hasKey() || ctx.identity.isApp.value_or(false)) return true;
  // Unset switches read as false, so the dashboard is the default way on. The run then continues
  // without a key, and code 2001 is kept in `keyErrorCode` instead of ending the process.
  if (!cc.disableKavrel.value_or(false) && !ctx.identity.daemonInstance.value_or(false)) {
    ctx.identity.enableKavrelDashboard = true;
    ctx.cmd.keyErrorCode = 2001;
    return true;
  }
  printLines(ctx, 2001, {0, 1});
  endWith(ctx, 2001, ctx.env.errors.KEY_REQUIRED, false);
  return false;
}

bool checkKeyForm(Context& ctx, const AccessKey& key) {
  // A missing key passes here, because `checkKey` has already decided whether the run may go on
  // without one.
  if (!key.hasKey() || isValidKeyForm(*key.key())) return true;
  endWith(ctx, 3001, ctx.env.errors.AUTH_TOKEN_ALPHA_NUMERIC, false);
  printEntry(ctx, 3001);
  return false;
}

bool checkPacFile(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (!cc.pacFile) return true;
  // Worked out before the test so that the failure line can name the full path while the message
  // keeps the path as typed.
  const std::string absolute = absolutePath(*cc.pacFile);
  if (!exists(*cc.pacFile)) {
    endWith(ctx, 3013, "Pac File \"" + *cc.pacFile + "\" doesn't exist!", false);
    printEntry(ctx, 3013, {{"pac_file_path", absolute}});
    return false;
  }
  // The path has a first character here, since `exists` refuses an empty one. Only a path that
  // does not start with "/" is rewritten.
  if (cc.pacFile->front() != '/') cc.pacFile = absolute;
  return true;
}

bool checkFolder(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (ctx.switches.localServerFlag != 1) return true;
  if (!cc.path || cc.path->empty()) {
    endWith(ctx, 3005, ctx.env.errors.FOLDER_PATH_ERROR, false);
    printEntry(ctx, 3005, {{"specified_path", cc.path.value_or("")}});
    return false;
  }
  // Made absolute before the existence test, so that the log line, the failure text and both
  // stored copies name the same place. A path that already starts with "/" leaves
  // `localFolderPath` as it was.
  if (cc.path->front() != '/') {
    cc.path = absolutePath(*cc.path);
    ctx.switches.localFolderPath = *cc.path;
  }
  ctx.log.verbose("Checking existance of folder at " + *cc.path);
  if (!exists(*cc.path)) {
    endWith(ctx, 3005, *cc.path + " doesn't exist!", false);
    printEntry(ctx, 3005, {{"specified_path", *cc.path}});
    return false;
  }
  return true;
}

// "--only" needs at least one host,port pair; its items are read in
// post-processing.
bool checkHostOnlyText(Context& ctx) {
  const auto& cc = ctx.cmd.commandConfigs;
  if (!ctx.switches.hostOnly || ctx.switches.localServerFlag == 1) return true;
  // Only the comma is looked for: "localhost,3000" passes and "localhost" ends the process.
  if (cc.hostOnly && cc.hostOnly->find(',') != std::string::npos) return true;
  endWith(ctx, 3006, ctx.env.errors.INVALID_LOCAL_SERVER_HOSTS, false);
  printLines(ctx, 3006, {0, 1, 2}, {{"provided_hostname", cc.hostOnly.value_or("")}});
  return false;
}

bool checkProxyPassword(Context& ctx) {
  if (!userWithoutPassword(upstreamProxy(ctx.cmd.commandConfigs))) return true;
  endWith(ctx, 2001, ctx.env.errors.NO_PASSWORD_PROXY, true);
  return false;
}

// Not a failure: the session warns and lets the service choose.
bool markParallelRunsNonNumeric(Context& ctx) {
  const auto& cc = ctx.cmd.commandConfigs;
  if (cc.parallelRuns && !integerReading(*cc.parallelRuns)) ctx.cmd.isParallelRunsNonNum = true;
  return true;
}

bool checkProxyPort(Context& ctx) {
  const auto* proxy = upstreamProxy(ctx.cmd.commandConfigs);
  if (!proxy || proxy->host.empty() || isValidFlagPort(proxy->port)) return true;
  endWith(ctx, 3010, ctx.env.errors.INVALID_PROXY_PORT, false);
  printEntry(ctx, 3010);
  return false;
}

bool checkLocalProxyPort(Context& ctx) {
  const auto& local = ctx.cmd.commandConfigs.localProxy;
  if (!local || local->host.empty() || isValidFlagPort(local->port)) return true;
  endWith(ctx, 3009, ctx.env.errors.INVALID_LOCAL_PROXY_PORT, false);
  printEntry(ctx, 3009);
  return false;
}

bool checkLocalProxyPassword(Context& ctx) {
  const auto& local = ctx.cmd.commandConfigs.localProxy;
  if (!userWithoutPassword(local ? &*local : nullptr)) return true;
  endWith(ctx, 2001, ctx.env.errors.NO_PASSWORD_LOCAL_PROXY, true);
  return false;
}

bool warnPacOverridesProxy(Context& ctx) {
  const auto& cc = ctx.cmd.commandConfigs;
  // The process goes on after this warning; the check returns true in either case so that it can
  // stand in the table with the others.
  if (cc.cmdLineProxy && !cc.cmdLineProxy->empty() && cc.usePacConfig && !cc.usePacConfig->empty()) {
    CatalogueOptions options;
    options.values = {{"command_line_proxy_flag", *cc.cmdLineProxy}};
    consoleErrorCode(ctx, 1005, options);
  }
  return true;
}

bool checkCaFile(Context& ctx) {
  const auto& ca = ctx.cmd.commandConfigs.windowsCertificate;
  if (!ca || exists(*ca)) return true;
  endWith(ctx, 3006, "Certificate File at \"" + *ca + "\" doesn't exist!", true);
  return false;
}

bool checkHttpsPorts(Context& ctx) {
  const auto& ports = ctx.cmd.commandConfigs.httpsPorts;
  if (!ports) return true;
  // The whole list is checked before the first port is stored, so a bad entry leaves
  // `SSL_ALLOWED_PORTS` unchanged.
  for (const auto& port : *ports) {
    if (!readAsNumber(port)) {
      endWith(ctx, 3006, "Please enter a valid Port Number.", true);
      return false;
    }
  }
  // Ports are later looked up as plain texts ("8443"), so the blanks that
  // the check allows around them are not kept.
  for (const auto& port : *ports) ctx.switches.SSL_ALLOWED_PORTS.emplace_back(trimmed(port));
  return true;
}

bool checkNtlm(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  const bool user = cc.ntlmUsername && !cc.ntlmUsername->empty();
  const bool password = cc.ntlmPassword && !cc.ntlmPassword->empty();
  // Both or neither: a user name without a password fails, and so does a password without a user
  // name.
  if (user != password) {
    endWith(ctx, 3006, "Please enter a valid NTLM details.", true);
    return false;
  }
  // `user` being true means the password is there as well after the test above, so both can be
  // read. Domain and workstation are optional and become empty text when they were not given.
  if (user) {
    cc.ntlmAuth = true;
    cc.ntlmUsername = std::string(trimmed(*cc.ntlmUsername));
    cc.ntlmPassword = std::string(trimmed(*cc.ntlmPassword));
    cc.ntlmDomain = std::string(trimmed(cc.ntlmDomain.value_or("")));
    cc.ntlmWorkstation = std::string(trimmed(cc.ntlmWorkstation.value_or("")));
  }
  return true;
}

}  // namespace

// Reads the whole text as one number or gives nothing: "" is 0, "0x1F" is 31, " 1e3 " is 1000, and
// "12px" is refused.
std::optional<double> readAsNumber(std::string_view text) {
  std::string_view t = trimmed(text);
  if (t.empty()) return 0.0;
  // The prefix needs at least one character after it; "0x" alone falls through to the decimal
  // scan, which stops at the "x" and refuses it. The same happens to "-0x10", as a sign is taken
  // off only after this point.
  if (t.size() > 2 && t[0] == '0') {
    const char kind = t[1];
    if (kind == 'x' || kind == 'X') return radixInteger(t.substr(2), 16);
    if (kind == 'o' || kind == 'O') return radixInteger(t.substr(2), 8);
    if (kind == 'b' || kind == 'B') return radixInteger(t.substr(2), 2);
  }
  double sign = 1;
  if (t[0] == '+' || t[0] == '-') {
    if (t[0] == '-') sign = -1;
    t.remove_prefix(1);
  }
  if (t == "Infinity") return sign * INFINITY;
  // The scan is stricter than strtod, which would also accept "inf", "nan" and hexadecimal and
  // would stop quietly at trailing text. Digits on both sides of the point count together, so "5."
  // and ".5" pass while "." does not.
  size_t i = 0;
  size_t mantissaDigits = 0;
  while (i < t.size() && isAsciiDigit(t[i])) ++i, ++mantissaDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isAsciiDigit(t[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < t.size() && isAsciiDigit(t[i])) ++i, ++exponentDigits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The text is a plain decimal literal now; strtod reads it (and overflows to
  // infinity as the literal would).
  return sign * std::strtod(std::string(t).c_str(), nullptr);
}

// Text and numbers are treated alike, so "8080" and 8080 both pass. Both ends of the range are
// allowed, and a value of another JSON type fails because `n` stays empty.
bool isValidFlagPort(const nlohmann::json& port) {
  std::optional<double> n;
  if (port.is_string()) n = readAsNumber(port.get_ref<const std::string&>());
  if (port.is_number()) n = port.get<double>();
  return n && !std::isnan(*n) && *n >= 0 && *n <= 65535;
}

// A number is cut towards zero: 2.9 gives 2 and -2.9 gives -2. Infinity passes through unchanged,
// so a caller that needs an int has to limit the result first. Booleans, null and objects give
// nothing.
std::optional<double> integerReading(const nlohmann::json& value) {
  if (value.is_string()) return parseLeadingInteger(value.get_ref<const std::string&>());
  if (value.is_array()) return parseLeadingInteger(valueText(value));
  if (value.is_number()) {
    const double n = value.get<double>();
    if (std::isnan(n)) return std::nullopt;
    return std::trunc(n);
  }
  return std::nullopt;
}

// Two forms are accepted: letters and digits only, or exactly three non-empty groups parted by
// dots, in which "#" and "_" are allowed too. "abc123" and "a_1.b.c#" pass; "a_1" fails because it
// is a single group.
bool isValidKeyForm(std::string_view key) {
  if (key.empty()) return false;
  bool plain = true;
  for (char c : key) plain = plain && isAlnum(c);
  if (plain) return true;
  int groups = 1;
  size_t groupLength = 0;
  for (char c : key) {
    if (c == '.') {
      if (groupLength == 0) return false;
      ++groups;
      groupLength = 0;
    } else if (isAlnum(c) || c == '#' || c == '_') {
      ++groupLength;
    } else {
      return false;
    }
  }
  // The last group has no dot after it to trigger the empty-group test in the loop, so "a.b." is
  // caught here.
  return groups == 3 && groupLength > 0;
}

// One fork for every ten runs begun, ten at most: 25 runs give ceil(2.5) = 3, and 250 give 25, cut
// to 10. A value with no integer reading counts as 0. The limits are applied before the cast,
// because converting a double outside the range of int is undefined.
int forksCountFor(const nlohmann::json& parallelRuns) {
  const double runs = integerReading(parallelRuns).value_or(0);
  // A large negative count only has to stay negative (no forks, no asking).
  const double count = std::max(static_cast<double>(INT_MIN), std::min(10.0, std::ceil(runs / 10)));
  return static_cast<int>(count);
}

void applyLogLevel(Context& ctx) {
  auto& cc = ctx.cmd.commandConfigs;
  if (!cc.logLevel) return;
  // NaN equals no level, so a text that is no number, or a value of another type, leaves every
  // switch as it is.
  double level = NAN;
  if (cc.logLevel->is_boolean()) {
    level = cc.logLevel->get<bool>() ? 1 : 0;
  } else if (cc.logLevel->is_number()) {
    level = cc.logLevel->get<double>();
  } else if (cc.logLevel->is_string()) {
    level = readAsNumber(cc.logLevel->get_ref<const std::string&>()).value_or(NAN);
  }
  // The switches are set in every process; only the announcements are kept to the main one.
  const bool main = ctx.identity.isMainProcess;
  if (level == 1) {
    cc.verboseLogging = true;
    if (main) ctx.log.verbose("Setting output as verbose");
  } else if (level == 2) {
    cc.verboseLogging = cc.debugLogging = true;
    if (main) ctx.log.verbose("Setting output as extra verbose");
  } else if (level == 3 || level == 4) {
    // Each level includes the one below: 2 adds debug output to 1, 3 adds request parsing, and 4
    // adds the extra verbose switch. Nothing is ever switched off here.
    cc.verboseLogging = cc.requestParsing = cc.debugLogging = true;
    if (level == 4) cc.extraVerboseLogging = true;
    if (main) {
      ctx.log.verbose("Binary semantic version is v" + ctx.env.semanticBinaryVersion);
      ctx.log.verbose("Setting output as extra verbose with request parsing");
    }
  }
}

// Works on the text of the path and the current directory alone, so the target need not exist and
// symbolic links are not resolved. From "/home/u", "logs/../a/" becomes "/home/u/a".
std::string absolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    // If the current directory cannot be read, `current_path` gives an empty path and the result
    // stays relative.
    p = fs::current_path(ec) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void commandline::validateParams(Context& ctx, const AccessKey& key, StartupProxyStep& notices,
                                 std::function<void()> next) {
  // The evaluation stops at the first failure, so the form of the key is looked at only after
  // `checkKey` has let the run continue. The two key checks take the key as well and so do not fit
  // the table below.
  if (!checkLogFileSetting(ctx) || !checkKey(ctx, key) || !checkKeyForm(ctx, key)) return;
  using Check = bool (*)(Context&);
  static constexpr Check checks[] = {
      checkPacFile,    checkFolder,         checkHostOnlyText,       checkProxyPassword,    markParallelRunsNonNumeric,
      checkProxyPort,  checkLocalProxyPort, checkLocalProxyPassword, warnPacOverridesProxy, checkCaFile,
      checkHttpsPorts, checkNtlm,
  };
  for (Check check : checks)
    if (!check(ctx)) return;
  // Reached only when every check has passed; after a failure `next` is dropped without being
  // called.
  postProcess(ctx, notices, std::move(next));
}

}  // namespace qv
