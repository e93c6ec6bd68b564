#include "config/OlderForms.hpp"

#include <limits>
#include <string_view>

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
nlohmann::json olderPort(const std::string& text) {
  auto n = parseLeadingInteger(text);
  if (!n) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<int64_t>(*n);
}

// An older-form proxy ("-proxyHost" or "-localProxyHost", given the stem
// "proxy" or "localProxy") with its port and credentials, taken from the
// list; nothing when the host form has no value. The password counts only
// with a user.
std::optional<ProxyRecord> takeProxy(Positionals& ps, const std::string& stem, ProxyRecord::Type type) {
  auto host = takeValue(ps, "-" + stem + "Host");
  if (!host) return std::nullopt;
  ProxyRecord proxy;
  proxy.type = type;
  proxy.host = *host;
  if (auto port = takeValue(ps, "-" + stem + "Port")) proxy.port = olderPort(*port);
  if (auto user = takeValue(ps, "-" + stem + "User")) {
    proxy.username = *user;
    if (auto pass = takeValue(ps, "-" + stem + "Pass")) proxy.password = *pass;
  }
  return proxy;
}

void readSwitches(Positionals& ps, OlderForms& o) {
  if (take(ps, "-vvv")) o.logLevel = 3;
  if (take(ps, "-vv")) o.logLevel = 2;
  if (take(ps, "-v")) o.logLevel = 1;
  o.onlyGantrel = take(ps, "-onlyGantrel");
  o.force = take(ps, "-force") || take(ps, "-F");
  take(ps, "-skipCheck");
  o.forceLocal = take(ps, "-forcelocal");
  o.forceProxy = take(ps, "-forceproxy");
  o.region = takeValue(ps, "-r");
  o.parallelRuns = takeValue(ps, "-parallelRuns");
  for (const char* form : {"-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier"}) {
    if (auto value = takeValue(ps, form)) o.identifiers.emplace_back(form, *value);
  }
}

// A PAC file (of either form) keeps "-proxyHost" out, and any proxy keeps
// "-localProxyHost" out.
void readProxies(Positionals& ps, const ParseResult& flags, OlderForms& o) {
  o.pacFile = takeValue(ps, "-pacFile");
  const bool pac = o.pacFile || flags.given("pacFile");
  if (!pac) o.proxy = takeProxy(ps, "proxy", ProxyRecord::Type::HostPort);
  const bool anyProxy = pac || o.proxy || flags.isSet("proxyHost");
  if (!anyProxy) o.localProxy = takeProxy(ps, "localProxy", ProxyRecord::Type::LocalProxy);
}

// The bare key, folder and server list, by position.
void readPositionals(Positionals& ps, const ParseResult& flags, OlderForms& o) {
  o.hostOnlyMode = take(ps, "-only");
  o.key = takeValue(ps, "-k");
  const auto dashedKey = flags.optText("key");
  const bool hasKey = o.key || (dashedKey && !dashedKey->empty());
  if (!hasKey && !ps.empty()) {
    o.positionalKey = ps.front();
    removeAt(ps, 0);
  }
  const bool folderMode = o.folderFlag || flags.given("folder");
  const bool folderGiven = flags.given("folder") && !flags.text("folder").empty();
  if (folderMode && !folderGiven && !ps.empty()) {
    o.folder = ps.front().text;
    removeAt(ps, 0);
  }
  if (!flags.given("only") && !ps.empty() && ps.front().text.find(',') != std::string::npos) {
    o.hostOnly = ps.front().text;
    removeAt(ps, 0);
  }
  if (!ps.empty()) o.leftover = ps.front();
}

}  // namespace

OlderForms readOlderForms(const ParseResult& flags) {
  Positionals ps = flags.positionals;
  OlderForms o;
  // The executable itself; this program always runs as its own executable
  // (never as a script of a separate runtime), so no argument is taken for one.
  if (!ps.empty()) removeAt(ps, 0);
  o.enableLoggingForAPI = take(ps, "-enableLoggingForAPI");
  o.help = find(ps, "-h").has_value();
  o.version = find(ps, "-version") || find(ps, "-V");
  o.daemonInstance = take(ps, "-daemonInstance");
  o.logFile = takeValue(ps, "-logFile");
  o.folderFlag = find(ps, "-f").has_value();
  o.positionalsAtKeyCheck = ps.size();
  take(ps, "-f");
  readSwitches(ps, o);
  readProxies(ps, flags, o);
  readPositionals(ps, flags, o);
  return o;
}

}  // namespace qv
