/*
 * Holds the table of command-line flags and answers questions about it: the help text, the
 * parser's options and the lookups on raw arguments. The table is built once, on first use, and
 * its help texts keep their placeholders. A CommandConfiguration takes its own copy and fills the
 * placeholders from the settings, while the lookups in QvUtils that need the table read the shared
 * one and so work without settings. Arguments are compared as whole strings, dashes included, so a
 * flag and value joined by an equals sign match no row. A new flag is one more row, from which
 * help, parser options and lookups follow.
 */
#include "config/FlagTable.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

namespace qv {

namespace {

using K = FlagKind;

// The field order matters: the constants below fill these by position.
struct Marks {
  bool sensitive = false;
  bool hidden = false;
  bool nonInitiating = false;
};
// One constant for each combination the table uses, which keeps a row's marks to one short column.
// HS, for instance, sets sensitive and hidden, as the NTLM user name and password need. If a field
// is inserted before the others, every constant here shifts its meaning without a compile error,
// so add new ones at the end.
constexpr Marks NONE{};
constexpr Marks S{true, false, false};
constexpr Marks H{false, true, false};
constexpr Marks HS{true, true, false};
constexpr Marks N{false, false, true};

// Turns one table line into a record. The strings come by value and are moved in, so literals are
// copied only once.
FlagRecord row(std::string name, std::optional<std::string> alias, std::optional<char> shortCode, FlagKind type,
               Marks marks, std::string desc) {
  FlagRecord r;
  r.name = std::move(name);
  r.alias = std::move(alias);
  r.short_code = shortCode;
  r.type = type;
  r.sensitive = marks.sensitive;
  // The record stores the opposite of the mark: a row is shown in the help unless it is marked
  // hidden.
  r.visible = !marks.hidden;
  r.non_initiating_param = marks.nonInitiating;
  r.desc = std::move(desc);
  return r;
}

// Fits both the alias and the short code column, since nullopt converts to an optional of either
// type.
constexpr std::nullopt_t NO = std::nullopt;

// Help texts name web addresses through placeholders that the settings fill:
// {settings_page}, {web} (the public web site), {web_host}, {enterprise_host},
// {example_host}, {internal_site}, {example_domain}.
std::vector<FlagRecord> buildRows() {
  // Row order is the order of the help output. The name is the form under which getConfigFromParam
  // lists a flag's type; the alias is a second spelling mapped to that name, and the one the help
  // prefers. A flag with a single spelling leaves the alias out, though no-container repeats its
  // name there. Placeholders must be spelled exactly as fillHelpText knows them, as others would
  // reach the user unchanged.
  return {
      row("key", NO, 'k', K::String, S,
          "Quorvane Access Key. This information is available in the local testing section of the Settings page: "
          "{settings_page}"),
      row("folder", NO, 'f', K::String, NONE,
          R"(Specify the Local folder to be used for testing. This option is to be used when testing a local folder. Example: /home/ubuntu/mysite/ or C:\windows\mysite\)"),
      row("help", NO, 'h', K::Boolean, N, "Display the help text."),
      row("version", NO, 'V', K::Boolean, N, "Display the current version of the binary."),
      row("force", NO, 'F', K::Boolean, NONE,
          "Using this option kills all other instances of Quorvane Local binary running on this machine with the "
          "same --local-identifier options. This option will not affect binaries running in remote servers and "
          "instances running with different --local-identifier options."),
      row("only", NO, NO, K::String, NONE,
          "If you want to restrict QuorvaneLocal Binary access to few local servers and/or folders, use this option "
          "to restrict them. Usage: host1,port1,ssl?,host2,port2,ssl?. Example: localhost,8000,0,{example_host},"
          "8080,1"),
      row("forcelocal", "force-local", NO, K::Boolean, NONE,
          "Route all traffic via machine where QuorvaneLocal Binary is running. Local tries to fetch public urls "
          "directly, unless this option is specified."),
      row("verbose", NO, NO, K::None, NONE,
          "This option sets the level of logging required. Set 1 to debug issues related to setting up "
          "connections. Set 2 for logs related to network information. Set 3 to dump all communication to local "
          "servers for each request and response. The default value for this option is 1."),
      row("onlyGantrel", "only-gantrel", NO, K::Boolean, NONE,
          "This option restricts Binary usage to Gantrel product, and it cannot be used for Pellam/Pelisto "
          "testing."),
      row("proxyHost", "proxy-host", NO, K::String, NONE,
          "If you are behind corporate proxy setup, please specify your proxy host using this option."),
      row("proxyPort", "proxy-port", NO, K::String, NONE,
          "If you are behind corporate proxy setup, please specify your proxy port using this option."),
      row("proxyUser", "proxy-user", NO, K::String, S,
          "If you are behind corporate proxy which requires authentication, please specify your proxy username "
          "using this option. As of now, only HTTP Basic authentication is supported."),
      row("proxyPass", "proxy-pass", NO, K::String, S,
          "If you are behind corporate proxy which requires authentication, please specify your proxy password "
          "using this option. As of now, only HTTP Basic authentication is supported."),
      row("localIdentifier", "local-identifier", NO, K::String, NONE,
          "If you are running multiple copies of QuorvaneLocal binary (for better performance or other reasons), "
          "please specify unique strings for Quorvane to uniquely identify them. You will need to specify the same "
          "string in Gantrel tests as well."),
      row("forceproxy", "force-proxy", NO, K::Boolean, NONE,
          "This options routes all traffic via the proxy specified - otherwise, binary tries to connect directly as "
          "well for better performance."),
      row("region", NO, NO, K::String, H, "Region specific repeaters."),
      row("localProxyHost", "local-proxy-host", NO, K::String, NONE,
          "If your local server is behind a proxy or you are using a proxy to log all communication to your local "
          "servers - please specify your proxy host using this option."),
      row("localProxyPort", "local-proxy-port", NO, K::String, NONE,
          "If your local server is behind a proxy or you are using a proxy to log all communication to your local "
          "servers - please specify your proxy port using this option."),
      row("localProxyUser", "local-proxy-user", NO, K::String, S,
          "If your local server is behind a proxy, and it requies authentication - please specify your proxy "
          "username using this option."),
      row("localProxyPass", "local-proxy-pass", NO, K::String, S,
          "If your local server is behind a proxy, and it requies authentication - please specify your proxy "
          "password using this option."),
      row("daemon", NO, NO, K::String, NONE,
          "Starts or stop the binary as a daemon. Accepts only 2 commands: start, stop. Start will start binary in "
          "background. Primarily used in Continous Integration server scripts."),
      row("enableLoggingForAPI", "enable-logging-for-api", NO, K::Boolean, NONE,
          "Include this option to make sure this binary is exposed to Local API for debugging. For more "
          "information refer to {web}/local-testing#local-api-debugging"),
      row("logFile", "log-file", NO, K::String, NONE, "Logs all the output to the file specified."),
      row("pacFile", "pac-file", NO, K::String, NONE, "Path to pac file with which the proxy needs to be set."),
      row("parallelRuns", "parallel-runs", NO, K::None, NONE, "Specify the number of parallel runs."),
      row("disableProxyDiscovery", "disable-proxy-discovery", NO, K::Boolean, NONE,
          "Disables the Auto-Proxy Discovery"),
      row("enableUTCLogging", "enable-utc-logging", NO, K::Boolean, NONE, "Enables UTC Timestamp while logging"),
      row("no-container", "no-container", NO, K::Boolean, NONE, "Override for container behaviour"),
      row("include-hosts", NO, NO, K::List, NONE,
          "This flag provides granular control over the URLs that you want to tightly bind to your tunnel. "
          "Wildcards are supported. Example : QuorvaneLocal --key YOUR_KEY --include-hosts \"localhost\" "
          "\"127.0.0.1\" \"{internal_site}.*\" \".*.{example_domain}\". This will make sure that all traffic to "
          "localhost, 127.0.0.1, any top level domain of {internal_site} and all the subdomains of "
          "{example_domain} (all ports, both HTTP and HTTPS) will go through the tunnel."),
      row("exclude-hosts", NO, NO, K::List, NONE,
          "This flag supersedes --include-hosts. This flag provides granular control over the URLs that you want "
          "to disallow from your tunnel. Wildcards are supported. Example : QuorvaneLocal --key YOUR_KEY "
          "--exclude-hosts \".*.{example_domain}\". This will make sure that the tunnel is never used to resolve "
          "requests to any subdomain of {example_domain}. However, all other URLs will follow the familiar path, "
          "where we try to resolve them via the public internet first, and then fall back to the tunnel."),
      row("qvHost", "qv-host", NO, K::String, H, "Setup quorvane host"),
      row("debug-utility", NO, NO, K::Boolean, NONE, "Start QuorvaneLocal in debug mode."),
      row("debug-url", NO, NO, K::String, NONE,
          "Internal/Staging URL QuorvaneLocal will try to connect when started in debug mode."),
      row("customRepeater", "custom-repeater", NO, K::String, H, "Specify the repeater(s) binary should connect to."),
      row("enterprise", NO, NO, K::Boolean, H, "QVLocal will connect to {enterprise_host} instead of {web_host}"),
      row("conf", NO, NO, K::String, H, "Path to a config file for passing on the parameters"),
      row("use-system-installed-ca", NO, NO, K::Boolean, H,
          "QVLocal will honour the system CA bundle along with default bundled CA's"),
      row("use-ca-certificate", NO, NO, K::String, H, "Binary will use this certificate to validate HTTPS"),
      row("https-ports", NO, NO, K::String, NONE,
          "If you want to test local HTTPS server which behind a proxy, in addition to port 443, please pass comma "
          "separated port values. Example: --https-ports 8443,9443"),
      row("ntlm-username", NO, NO, K::String, HS,
          "If you are behind NTLM proxy which requires authentication, please specify your username using this "
          "option."),
      row("ntlm-password", NO, NO, K::String, HS,
          "If you are behind NTLM proxy which requires authentication, please specify your password using this "
          "option"),
      row("ntlm-domain", NO, NO, K::String, H,
          "If you are behind NTLM proxy which requires authentication, please specify your domain using this "
          "option(Optional)"),
      row("ntlm-workstation", NO, NO, K::String, H,
          "If you are behind NTLM proxy which requires authentication, please specify your workstation using this "
          "option(Optional)"),
      row("connect-timeout", NO, NO, K::String, H, "Provide custom timeout for connecting to the host"),
      row("public-interface-services", NO, NO, K::Boolean, H, "Attach services to public interface"),
      row("disableDashboard", "disable-dashboard", NO, K::Boolean, NONE,
          "Disable the Binary configuration console available on localhost:45454 by default"),
      row("config-file", NO, NO, K::String, NONE,
          "Takes a path to the YAML file with a set of parameters to be given to the Binary. Note that parameters "
          "given directly to the binary will supercede inputs in the config file. Check out our sample file here: "
          "{web}/downloads/local_testing.yml"),
      row("client-protocol", NO, NO, K::String, NONE,
          "Specify your preferred communication protocol and test the behaviour of your website with it. Supported "
          "inputs are \u201cIPv4\u201d (default) and \u201cIPv6\u201d"),
      row("identifier", NO, NO, K::String, H, "Machine identifier generated from Kavrel Dashboard"),
      row("trusted-hosts", NO, NO, K::String, H, "Appends string to quorvane domain to bypass CORS failures"),
  };
}

// The search goes on after the inserted text, so a replacement that itself contains the searched
// text is not expanded again and the loop ends. The searched text must not be empty, because an
// empty one is found at every position.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The replacements run one after the other over the whole text, so a value put in by an earlier
// line is searched by the later ones. The closing brace is part of each pattern, which is why
// {web} leaves {web_host} alone. webUrl gets an empty argument because the help texts write the
// path themselves, as in {web}/downloads/local_testing.yml.
std::string fillHelpText(std::string text, const Settings& s) {
  replaceAll(text, "{settings_page}", s.accountSettingsUrl());
  replaceAll(text, "{web}", s.webUrl(""));
  replaceAll(text, "{web_host}", s.webHost);
  replaceAll(text, "{enterprise_host}", s.enterpriseServer);
  replaceAll(text, "{example_host}", s.helpExampleHost);
  replaceAll(text, "{internal_site}", s.helpExampleInternalSite);
  replaceAll(text, "{example_domain}", s.helpExampleDomain);
  return text;
}

// Counted in characters, not bytes.
size_t displayWidth(std::string_view text) {
  // In UTF-8 every byte after the first of a character has the bits 10 at its top, so those bytes
  // are skipped. A curly quote takes three bytes and counts as one. This is the number of code
  // points, which equals the columns on screen only for characters one column wide.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// A static inside the function is set up on the first call, even when several threads arrive
// together, so code run during static initialisation elsewhere may call this too. The reference
// stays valid afterwards, as the rows never change.
const std::vector<FlagRecord>& flagRows() {
  static const std::vector<FlagRecord> rows = buildRows();
  return rows;
}

// config_ is a copy of the table, so filling the texts here leaves the shared rows with their
// placeholders and two configurations may use different settings.
CommandConfiguration::CommandConfiguration(const Settings& settings) : config_(flagRows()) {
  for (auto& r : config_) r.desc = fillHelpText(r.desc, settings);
}

// Works in two passes, because the description column can be placed only once the widest flag cell
// is known. Hidden rows are left out before measuring, so a long hidden flag does not widen the
// column.
std::string CommandConfiguration::printHelp() const {
  std::vector<std::pair<std::string, std::string>> cells;
  size_t width = 0;
  for (const auto& r : config_) {
    if (!r.visible) continue;
    std::string first = "  ";
    // A flag without a short code gets no filler in its place, so its long form starts right after
    // the two leading blanks.
    if (r.short_code) first += std::string("-") + *r.short_code + ", ";
    first += "--" + r.alias.value_or(r.name);
    // Must be measured before the next step moves the cell's text away.
    width = std::max(width, displayWidth(first));
    cells.emplace_back(std::move(first), r.desc);
  }
  std::string out;
  for (const auto& [first, desc] : cells) {
    // Pads to the widest cell plus two blanks. With the present rows the widest is
    // --disable-proxy-discovery, 27 characters with its indent; the cell for --key has 11, so it
    // gets 18 blanks and every description starts after 29 characters. An empty description would
    // leave only padding, which is cut off next.
    std::string line = first + std::string(width - displayWidth(first) + 2, ' ') + desc;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The newline goes between lines, so the text has none at its end and is empty when no row is
    // visible.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Sorts the flags by kind for the argument parser, under their names rather than their aliases.
// Rows of kind None, verbose and parallelRuns, enter no set, so the options state no type for
// them. Short codes are not passed on here.
ParserOptions CommandConfiguration::getConfigFromParam() const {
  ParserOptions o;
  for (const auto& r : config_) {
    if (r.type == FlagKind::String) o.strings.insert(r.name);
    if (r.type == FlagKind::Boolean) o.booleans.insert(r.name);
    if (r.type == FlagKind::List) o.lists.insert(r.name);
    // Points from the alias to the name: proxy-host leads to proxyHost.
    if (r.alias) o.alias[*r.alias] = r.name;
  }
  return o;
}

namespace QvUtils {

// True when the form, dashes included, is one of the row's spellings: -k or --key for the key row,
// --proxyHost or --proxy-host for the proxy host. The comparison is case-sensitive, and a bare
// word such as key matches nothing. The other lookups by form build on this test.
bool isFlagConditionMatched(const FlagRecord& r, std::string_view form) {
  if (r.short_code && form == std::string("-") + *r.short_code) return true;
  if (r.alias && form == "--" + *r.alias) return true;
  return form == "--" + r.name;
}

bool isABinaryParameter(std::string_view form) {
  const auto& rows = flagRows();
  return std::any_of(rows.begin(), rows.end(), [&](const FlagRecord& r) { return isFlagConditionMatched(r, form); });
}

// With the present table this holds for -h, --help, -V and --version.
bool isANonInitiatingFlag(std::string_view form) {
  const auto& rows = flagRows();
  return std::any_of(rows.begin(), rows.end(),
                     [&](const FlagRecord& r) { return r.non_initiating_param && isFlagConditionMatched(r, form); });
}

// Gives every spelling of the flag that the form belongs to, the form itself included, so a caller
// can look for or remove them all. Both -k and --key give -k, --key; --proxy-host gives
// --proxyHost, --proxy-host. An unknown form gives an empty list, and --no-container appears twice
// because its alias equals its name.
std::vector<std::string> allFlagForms(std::string_view form) {
  std::vector<std::string> forms;
  for (const auto& r : flagRows()) {
    if (!isFlagConditionMatched(r, form)) continue;
    if (r.short_code) forms.push_back(std::string("-") + *r.short_code);
    forms.push_back("--" + r.name);
    if (r.alias) forms.push_back("--" + *r.alias);
  }
  return forms;
}

// Looks for one exact spelling and does not consult the table, so --proxy-host in the arguments is
// not found by asking for proxyHost. Use allFlagForms where any spelling counts.
bool flagPresent(const std::vector<std::string>& args, std::string_view flag) {
  // The dashes may be given or left out: key and --key both look for --key. A short form such as
  // -k does not belong here, as it would be prefixed again; isShorthandflagPresent takes those.
  std::string form = flag.find("--") == std::string_view::npos ? "--" + std::string(flag) : std::string(flag);
  return std::find(args.begin(), args.end(), form) != args.end();
}

// Accepts the letter with or without its dash. Letters written together in one argument, such as
// -kF, are not taken apart.
bool isShorthandflagPresent(const std::vector<std::string>& args, std::string_view letter) {
  std::string form = letter.starts_with("-") ? std::string(letter) : "-" + std::string(letter);
  return std::find(args.begin(), args.end(), form) != args.end();
}

// Compares the long form only, the alias where a row has one, and not the short code.
// isANonInitiatingFlag covers all spellings of a single argument.
bool nonInitiatingParamPresent(const std::vector<std::string>& args) {
  for (const auto& r : flagRows()) {
    if (!r.non_initiating_param) continue;
    if (std::find(args.begin(), args.end(), "--" + r.alias.value_or(r.name)) != args.end()) return true;
  }
  return false;
}

// The caller passes in whether the flags file asks for daemon mode, and that alone is enough. -d
// is tested by hand because the daemon row has no short code. Only the flag's presence counts;
// whether start or stop follows is not looked at.
bool isDaemonMode(const std::vector<std::string>& args, bool flagsFileHasDaemon) {
  return flagsFileHasDaemon || std::find(args.begin(), args.end(), "--daemon") != args.end() ||
         std::find(args.begin(), args.end(), "-d") != args.end();
}

// Adds dashes by the same rule as flagPresent, so a flag added here is found there under the same
// word. It appends without checking for an earlier occurrence.
void addFlag(std::vector<std::string>& workerArgs, std::string_view flag) {
  workerArgs.push_back(flag.find("--") == std::string_view::npos ? "--" + std::string(flag) : std::string(flag));
}

// Reads a switch from a value whose type is not fixed. True are the boolean true, a number equal
// to 1 (1.0 too, but not 2) and the exact strings "true" and "1". Everything else is false,
// including "TRUE", null, lists and objects, so no input makes it throw.
bool parseBoolean(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1;
  if (value.is_string()) return value == "true" || value == "1";
  return false;
}

std::optional<std::string> getHostFromURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  std::string host(parsed->encoded_host());
  // Host names ignore case, so lower case makes results comparable as strings. The unsigned char
  // parameter matters, since tolower is undefined for negative values.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

}  // namespace QvUtils

}  // namespace qv
