/*
 * Finds the proxy set in the operating system and decides whether the worker may use it.
 * discoverProxy() drives it: detectProxy() fills a JSON record from scutil output or environment
 * variables, then computeStates() adds the state and, for a usable proxy, the worker's flags. That
 * record is the one thing the steps share, so a field left over from an earlier source would end
 * up in the decision. In the main process printDiscoveryNotices() later reads a record back and
 * turns its state into log lines.
 */
#include "netenv/ProxyDiscovery.hpp"

#include <algorithm>
#include <cctype>

#include "logging/QvLogger.hpp"
#include "netenv/TextCodec.hpp"
#include "platform/Command.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// The notices of the worker, by discovery state.
namespace Notices {
constexpr const char* ENABLED =
    "Discovered proxy settings in your environment and using the same for establishing a Quorvane Local connection. "
    "Use --disable-proxy-discovery to disable using the discovered proxy settings.";
constexpr const char* ENABLED_WITH_AUTH =
    "Discovered authenticated proxy settings in your environment and using the same for establishing a Quorvane "
    "Local connection. Use --disable-proxy-discovery to disable using the discovered proxy settings.";
// Ends in an open bracket on purpose: printDiscoveryNotices() appends the documentation page and
// closes it. PAC_PRESENT works the same way.
constexpr const char* COULD_NOT_ENABLE =
    "Use the relevant proxy arguments for Quorvane Local binary if you are behind a proxy and the Local connection "
    "isn't established. Refer to the Local Testing documentation for the list of args (";
constexpr const char* PAC_PRESENT =
    "Discovered proxy settings in your environment. Use the --pac-file argument to specify the absolute path to your "
    "PAC file. For more proxy options, refer to the Local Testing documentation  (";
constexpr const char* DISABLE_HINT =
    "You can disable this warning by using the --disable-proxy-discovery argument while using the Local binary.";
}  // namespace Notices

// The user's own proxy flags make discovery moot.
constexpr const char* USER_PROXY_FLAGS[] = {"--proxy-host", "--proxy-port", "--local-proxy-host", "--local-proxy-port",
                                            "--pac-file"};

// Compares whole arguments, so a flag and its value are expected as separate entries, the form
// computeStates() appends.
bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Also drops "\r", so lines ending in CRLF leave no stray character in a value. The result is a
// view into the caller's text.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "http://host" -> "host": a leading scheme and "://" removed.
std::string_view dropScheme(std::string_view s) {
  auto at = s.find("://");
  if (at == std::string_view::npos || at == 0) return s;
  auto scheme = s.substr(0, at);
  bool isScheme = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
  for (char c : scheme)
    isScheme = isScheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  return isScheme ? s.substr(at + 3) : s;
}

// Host and port of a proxy address ("scheme://host:port/").
void parseHost(std::string_view text, nlohmann::json& record) {
  text = dropScheme(text);
  // A proxy URL may end in "/" or a path; only the authority names the proxy.
  text = text.substr(0, text.find('/'));
  auto colon = text.find(':');
  record["hostName"] = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    auto rest = text.substr(colon + 1);
    record["port"] = std::string(rest.substr(0, rest.find(':')));
  } else {
    // The record may still hold the port of the HTTP proxy. With HTTP_PROXY "p1:8080" and
    // HTTPS_PROXY "p2", keeping it would pair p2 with 8080.
    record.erase("port");
  }
}

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one still gets its turn.
std::optional<std::string> firstSet(const std::function<std::optional<std::string>(const std::string&)>& getEnv,
                                    const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = getEnv(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// True for a string with text in it; a missing key, an empty string and a value of another type
// are all false.
bool isTrueString(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A missing or non-string field comes back empty, which validHostName() and validPort() both
// reject.
std::string stringField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string docsPage(const Context& ctx) { return "https://" + ctx.settings.webHost + "/local-testing/binary-params"; }

}  // namespace

// The look-ups are wrapped in functions so that they run only when called: detectProxy() uses just
// the one its platform needs, and scutil is not started on Linux.
DiscoverySources systemDiscoverySources() {
  return {platform::platformName(), [](const std::string& n) { return platform::getEnv(n); },
          [] { return platform::scutilProxyOutput(); }};
}

// Nested blocks are flattened into one map, and a key that occurs twice keeps its last value. "
// HTTPPort : 8080" gives HTTPPort with the value 8080.
std::map<std::string, std::string> parseDictionary(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    // Lines with a brace only open or close a dictionary or array and carry no value of their own.
    if (line.empty() || line.find('{') != std::string_view::npos || line.find('}') != std::string_view::npos) continue;
    auto sep = line.find(" : ");
    if (sep == std::string_view::npos) continue;
    out[std::string(trimLine(line.substr(0, sep)))] = std::string(trimLine(line.substr(sep + 3)));
  }
  return out;
}

// Sources are applied in order of rising priority, each overwriting the last, while PAC counts
// only when neither proxy is on. No password is stored here, so a valid proxy with a user ends as
// COULD_NOT_ENABLE in computeStates().
nlohmann::json detectMacProxy(std::string_view scutilOutput) {
  const auto d = parseDictionary(scutilOutput);
  auto get = [&d](const char* key) -> std::optional<std::string> {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    return it->second;
  };
  // Only the text "1" switches a setting on; a missing key compares unequal and counts as off.
  auto on = [&get](const char* key) { return get(key) == "1"; };

  nlohmann::json r = {{"enabled", false}};
  auto takeProxy = [&r, &get](const char* type, const char* hostKey, const char* portKey) {
    r["enabled"] = true;
    r["type"] = type;
    if (auto h = get(hostKey)) {
      r["hostName"] = std::string(dropScheme(*h));
    } else {
      // Removes what the HTTP proxy may have left. If HTTP gave p1:8080 and HTTPS gives only p2,
      // the port goes too, and computeStates() rejects the pair instead of using p2:8080.
      r.erase("hostName");
    }
    if (auto p = get(portKey)) {
      r["port"] = *p;
    } else {
      r.erase("port");
    }
  };
  auto takeUser = [&r, &get](const char* key) {
    // Does nothing until some proxy is enabled, so the user calls must come after the proxy calls
    // they depend on.
    if (r["enabled"] == true && get(key)) {
      r["auth"] = true;
      r["user"] = *get(key);
    }
  };
  if (on("HTTPEnable")) takeProxy("http", "HTTPProxy", "HTTPPort");
  takeUser("HTTPUser");
  // An HTTPS proxy replaces the HTTP one.
  if (on("HTTPSEnable")) takeProxy("https", "HTTPSProxy", "HTTPSPort");
  if (on("ProxyAutoConfigEnable") && r["enabled"] == false) {
    r["enabled"] = true;
    r["type"] = "pac";
    if (auto url = get("ProxyAutoConfigURLString")) r["pacURL"] = *url;
  }
  // Asked again because the HTTPS or PAC step may only now have enabled the record. HTTPSUser
  // comes last and so replaces HTTPUser when both are present.
  takeUser("HTTPUser");
  takeUser("HTTPSUser");
  r["platform"] = "darwin";
  return r;
}

nlohmann::json detectEnvProxy(const std::function<std::optional<std::string>(const std::string&)>& getEnv) {
  auto http = firstSet(getEnv, "HTTP_PROXY", "http_proxy");
  auto https = firstSet(getEnv, "HTTPS_PROXY", "https_proxy");
  if (!http && !https) return {{"enabled", false}};

  nlohmann::json r = {{"enabled", true}};
  std::string last;
  // The https value comes second, so its type, host and port replace those of http when both are
  // set.
  for (auto [value, type] : {std::pair{http, "http"}, std::pair{https, "https"}}) {
    if (!value) continue;
    r["type"] = type;
    // The user-info ends at the last "@": a password may hold "@" itself.
    auto at = value->rfind('@');
    parseHost(at == std::string::npos ? std::string_view(*value) : std::string_view(*value).substr(at + 1), r);
    last = *value;
  }
  // Credentials come from the last value alone. A user in HTTP_PROXY is not carried over to an
  // HTTPS_PROXY that names none.
  auto at = last.rfind('@');
  if (at != std::string::npos) {
    std::string_view userInfo = dropScheme(std::string_view(last).substr(0, at));
    // The user name ends at the first ":"; the password is all the rest. Both
    // may be percent-encoded, as in any URL.
    auto colon = userInfo.find(':');
    r["auth"] = true;
    r["user"] = netenv::percentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) r["password"] = netenv::percentDecode(userInfo.substr(colon + 1));
  }
  r["platform"] = "linux";
  return r;
}

nlohmann::json detectProxy(const DiscoverySources& sources) {
  if (sources.platform == "darwin") return detectMacProxy(sources.scutilProxy());
  if (sources.platform == "linux") return detectEnvProxy(sources.getEnv);
  // This record has no `enabled` field, which computeStates() reads as false.
  return {{"platform", "unknown " + sources.platform}};
}

// The checks run in a fixed order: the disable flag, whether anything was found, the user's own
// flags, and then the values. The arguments grow only in the two ENABLED states.
void computeStates(nlohmann::json& record, std::vector<std::string>& args) {
  const bool userDisabled = has(args, AUTO_PROXY_DISABLE_FLAG);
  if (!(record.value("enabled", false) == true) || userDisabled) {
    record["state"] = userDisabled ? AUTO_PROXY_STATES::USER_DISABLED : AUTO_PROXY_STATES::DISABLED;
    return;
  }
  // Leaving the record without a state also keeps printDiscoveryNotices() silent, since it needs
  // one to choose a notice.
  for (const char* flag : USER_PROXY_FLAGS)
    if (has(args, flag)) return;  // the user's flags win; no state

  const std::string host = stringField(record, "hostName");
  const std::string port = stringField(record, "port");
  if (validHostName(host) && validPort(port)) {
    // Adds host and port only. The user and password stay in the record, as a command line can be
    // read by other processes.
    auto appendFlags = [&] { args.insert(args.end(), {"--proxy-host", host, "--proxy-port", port}); };
    if (record.value("auth", false) == true && isTrueString(record, "user")) {
      if (isTrueString(record, "password")) {
        appendFlags();
        record["state"] = AUTO_PROXY_STATES::ENABLED_WITH_AUTH;
      } else {
        // A user without a password cannot log in to the proxy, so no flags are added and the
        // worker asks for explicit ones.
        record["state"] = AUTO_PROXY_STATES::COULD_NOT_ENABLE;
      }
    } else {
      appendFlags();
      record["state"] = AUTO_PROXY_STATES::ENABLED;
    }
  } else {
    // A PAC record has no host and so lands here, as does a proxy with a bad port such as "70000",
    // which counts as DISABLED.
    record["state"] = isTrueString(record, "pacURL") ? AUTO_PROXY_STATES::PAC_PRESENT : AUTO_PROXY_STATES::DISABLED;
  }
}

// If detection throws, the arguments are still untouched, because only computeStates() changes
// them.
nlohmann::json discoverProxy(std::vector<std::string>& workerArgs, const DiscoverySources& sources) {
  nlohmann::json record = detectProxy(sources);
  computeStates(record, workerArgs);
  return record;
}

// Takes names without a port or brackets. A colon, a blank or an underscore fails, and so does an
// IPv6 address.
bool validHostName(std::string_view text) {
  if (text.empty()) return false;
  // A dotted IPv4 address: four numbers 0-255 without leading zeros.
  auto isIpv4 = [](std::string_view s) {
    int parts = 0;
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t dot = s.find('.', pos);
      auto part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      // At most three characters per part keeps the later stoi() in range. "0" is accepted, "01"
      // is not.
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
      for (char c : part)
        if (c < '0' || c > '9') return false;
      if (std::stoi(std::string(part)) > 255) return false;
      ++parts;
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return parts == 4;
  };
  if (isIpv4(text)) return true;
  // A host name: labels of letters and digits, hyphens only inside a label.
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    auto label = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // An empty label means two dots in a row or a dot at either end, so "p1." and "p1..local" are
    // refused.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Up to four digits cannot exceed 9999, so only five need converting: "65535" passes and "65536"
  // does not. The length limit above keeps stoi() from overflowing.
  return text.size() < 5 || std::stoi(std::string(text)) <= 65535;
}

void printDiscoveryNotices(Context& ctx) {
  if (!ctx.identity.isMainProcess) return;
  auto record = getProxySettingsFromEnv(false);
  if (!record.is_object()) return;
  auto state = record.find("state");
  // No state means the user's own proxy flags were in force, and then there is nothing to tell.
  if (state == record.end() || !state->is_number_integer()) return;
  switch (state->get<int>()) {
    case AUTO_PROXY_STATES::ENABLED:
      ctx.log.info(std::string(Notices::ENABLED) + "\n");
      break;
    case AUTO_PROXY_STATES::ENABLED_WITH_AUTH:
      ctx.log.info(std::string(Notices::ENABLED_WITH_AUTH) + "\n");
      break;
    case AUTO_PROXY_STATES::COULD_NOT_ENABLE:
      ctx.log.warning(Notices::COULD_NOT_ENABLE + docsPage(ctx) + ").\n");
      ctx.log.warning(std::string(Notices::DISABLE_HINT) + "\n");
      break;
    case AUTO_PROXY_STATES::PAC_PRESENT:
      ctx.log.warning(Notices::PAC_PRESENT + docsPage(ctx) + ").\n");
      ctx.log.warning(std::string(Notices::DISABLE_HINT) + "\n");
      break;
    // DISABLED and USER_DISABLED print nothing.
    default:
      break;
  }
}

}  // namespace qv
