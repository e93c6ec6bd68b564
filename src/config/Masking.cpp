/*
 * Hides secrets in command lines before they are shown and collects the secret values themselves.
 * Masking works on positions: positionalKeyIndex replays the start-up's reading of the arguments
 * to find a key given without a flag, and maskArgs then replaces that argument, the values of
 * sensitive flags and the credentials inside URLs. The forms of sensitive flags come from the flag
 * table plus a fixed list of older ones. The other functions adapt this core to argument lists
 * without an executable, to plain text and to settings applied later, so they share its rules on
 * what counts as secret.
 */
#include "config/Masking.hpp"

#include <algorithm>
#include <optional>

#include "config/AccessKey.hpp"
#include "config/AccountSettingFlags.hpp"
#include "config/FlagTable.hpp"
#include "net/JsonText.hpp"
#include "net/Text.hpp"
#include "net/UrlText.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

namespace {

// The older single-dash forms that carry a secret.
constexpr std::string_view LEGACY_SENSITIVE_FORMS[] = {"-proxyUser", "-proxyPass", "-localProxyUser", "-localProxyPass",
                                                       "-key"};

// How the flag named `key` (name or alias) takes its value; undeclared flags
// take one value like a string flag.
FlagKind kindOf(std::string_view key) {
  for (const auto& row : flagRows())
    if (row.name == key || (row.alias && *row.alias == key)) return row.type;
  return FlagKind::String;
}

bool isSensitiveForm(std::string_view arg) {
  const auto& forms = getSensitiveFlags();
  return std::find(forms.begin(), forms.end(), arg) != forms.end();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What the start-up parser makes of a command line, as far as masking needs it.
struct ParsedLine {
  std::vector<size_t> positionals;  // indexes into the command line
  bool hasKey = false;              // "--key" gave a non-empty value
  bool hasPacFile = false;          // "--pac-file" names a file
  bool hasProxyHost = false;        // "--proxy-host" names a host
};

ParsedLine parseForMasking(const std::vector<std::string>& line) {
  ParsedLine parsed;
  auto note = [&](std::string_view key, std::string_view value) {
    // An empty value counts as not given, so "--key=" leaves the search for a positional key on.
    if (value.empty()) return;
    if (key == "key") parsed.hasKey = true;
    if (key == "pacFile" || key == "pac-file") parsed.hasPacFile = true;
    if (key == "proxyHost" || key == "proxy-host") parsed.hasProxyHost = true;
  };
  const auto end = std::find(line.begin(), line.end(), "--");
  // Without a "--" this is the size of the line, and the loop after the main one then has nothing
  // to add.
  const size_t stop = static_cast<size_t>(end - line.begin());
  for (size_t i = 0; i < stop; ++i) {
    std::string_view arg = line[i];
    // Single-dash forms land among the positionals too; positionalKeyIndex sorts them out.
    if (!startsWith(arg, "--") || arg.size() == 2) {
      parsed.positionals.push_back(i);
      continue;
    }
    std::string_view key = arg.substr(2);
    // A "=" right after the dashes does not split: "--=x" is treated as a flag with the odd name
    // "=x".
    if (auto eq = key.find('='); eq != std::string_view::npos && eq > 0) {
      note(key.substr(0, eq), key.substr(eq + 1));
      continue;
    }
    const auto kind = kindOf(key);
    // A list flag takes every following argument up to the next one with a dash, so none of its
    // items can be mistaken for the key.
    if (kind == FlagKind::List) {
      while (i + 1 < stop && !startsWith(line[i + 1], "-")) ++i;
      continue;
    }
    // Flags that are not boolean take the next argument as their value. Boolean ones take it only
    // when it is "true" or "false"; in "--flag KEY" with a boolean flag, KEY stays a positional.
    if (i + 1 < stop && !startsWith(line[i + 1], "-") && kind != FlagKind::Boolean) {
      note(key, line[++i]);
    } else if (i + 1 < stop && (line[i + 1] == "true" || line[i + 1] == "false")) {
      ++i;
    }
  }
  for (size_t i = stop + 1; i < line.size(); ++i) parsed.positionals.push_back(i);
  return parsed;
}

// The index of the argument that the start-up takes as the positional key:
// the older single-dash forms are taken out of the positionals in the order
// the start-up reads them, and without a key from "--key" or "-k" the first
// positional left is the key. Where the start-up would stop early (help,
// version, a missing key) the walk goes on, so that masking errs on the side
// of hiding.
std::optional<size_t> positionalKeyIndex(const std::vector<std::string>& line) {
  const ParsedLine parsed = parseForMasking(line);
  // Holds indexes into `line`, not texts, so whatever is left after the removals still points at
  // the original argument.
  std::vector<size_t> pos = parsed.positionals;
  auto at = [&](size_t k) -> const std::string& { return line[pos[k]]; };
  auto find = [&](std::string_view form) -> std::optional<size_t> {
    for (size_t k = 0; k < pos.size(); ++k)
      if (at(k) == form) return k;
    return std::nullopt;
  };
  auto erase = [&](size_t k, size_t count) {
    pos.erase(pos.begin() + static_cast<std::ptrdiff_t>(k), pos.begin() + static_cast<std::ptrdiff_t>(k + count));
  };
  auto take = [&](std::string_view form) {
    auto k = find(form);
    if (k) erase(*k, 1);
    return k.has_value();
  };
  auto takeWithValue = [&](std::string_view form) {
    auto k = find(form);
    // The flag stays in place when its value is missing or empty. The value may begin with a dash,
    // unlike in parseForMasking.
    if (!k || *k + 1 >= pos.size() || at(*k + 1).empty()) return false;
    erase(*k, 2);
    return true;
  };

  // The executable (and a script run by it).
  if (pos.size() >= 2 && at(1).size() >= 3 && at(1).ends_with(".js")) erase(0, 1);
  if (!pos.empty()) erase(0, 1);

  // Order matters from here on: each removal closes the gap, and a form that takes a value takes
  // whatever then stands next to it.
  for (auto form : {"-enableLoggingForAPI", "-h", "-version", "-V", "-daemonInstance"}) take(form);
  takeWithValue("-logFile");
  for (auto form : {"-f", "-vvv", "-vv", "-v", "-onlyGantrel"}) take(form);
  // "-F" is removed only when "-force" is absent; with both given, it stays among the positionals.
  if (!take("-force")) take("-F");
  for (auto form : {"-skipCheck", "-forcelocal", "-forceproxy"}) take(form);
  for (auto form : {"-r", "-parallelRuns", "-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier"})
    takeWithValue(form);
  // A file from "--pac-file" ends the test at once, so an older "-pacFile" is then not removed.
  bool pac = parsed.hasPacFile || takeWithValue("-pacFile");
  bool hostPort = parsed.hasProxyHost;
  // The proxy forms are read only without a PAC file, and port, user and password only after the
  // form they depend on. A lone "-proxyPass" therefore stays among the positionals.
  if (!pac && takeWithValue("-proxyHost")) {
    hostPort = true;
    takeWithValue("-proxyPort");
    if (takeWithValue("-proxyUser")) takeWithValue("-proxyPass");
  }
  if (!pac && !hostPort && takeWithValue("-localProxyHost")) {
    takeWithValue("-localProxyPort");
    if (takeWithValue("-localProxyUser")) takeWithValue("-localProxyPass");
  }
  take("-only");
  const bool key = parsed.hasKey || takeWithValue("-k");
  // With a key from a flag no positional is one, and the remaining arguments stay readable.
  if (key || pos.empty()) return std::nullopt;
  return pos.front();
}

std::string join(const std::vector<std::string>& parts) {
  // A blank is added only once there is text, so empty parts at the front leave no blanks.
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& getSensitiveFlags() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> out;
    for (const auto& row : flagRows()) {
      if (!row.sensitive) continue;
      out.push_back("--" + row.name);
      // An alias equal to the name would only add the same form twice.
      if (row.alias && *row.alias != row.name) out.push_back("--" + *row.alias);
      if (row.short_code) out.push_back(std::string("-") + *row.short_code);
    }
    for (auto form : LEGACY_SENSITIVE_FORMS) out.emplace_back(form);
    return out;
  }();
  return forms;
}

bool isMaskedPosition(const std::vector<std::string>& args, size_t index, std::optional<size_t> positionalKeyIndex) {
  if (index >= args.size()) return false;
  // An empty optional equals no index, so without a positional key this test never holds.
  if (positionalKeyIndex == index) return true;
  // The argument after a sensitive form is hidden even if it looks like a flag; an empty one has
  // nothing to hide.
  if (index > 0 && !args[index].empty() && isSensitiveForm(args[index - 1])) return true;
  const std::string& arg = args[index];
  auto eq = arg.find('=');
  // The "--name=value" form, with a value that is not empty. For "--key=abc" the part compared
  // with the sensitive forms is "--key".
  return startsWith(arg, "--") && eq != std::string::npos && eq + 1 < arg.size() &&
         isSensitiveForm(std::string_view(arg).substr(0, eq));
}

std::string maskUrlCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash, or with the text. An "@" after
  // that, as in a path, is no sign of credentials.
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + SECRET_MASK + std::string(url.substr(authority + at));
}

namespace {

// Flags whose value is a URL that may carry credentials.
bool isUrlForm(std::string_view arg) { return arg == "--debug-url"; }

}  // namespace

std::vector<std::string> maskArgs(const std::vector<std::string>& args, std::string_view mask,
                                  std::optional<size_t> positionalKeyIndex) {
  std::vector<std::string> out = args;
  for (size_t i = 0; i < args.size(); ++i) {
    // Tests read `args` and changes go to `out`, so a replaced argument cannot alter how its
    // neighbour is judged.
    if (i > 0 && isUrlForm(args[i - 1])) out[i] = maskUrlCredentials(args[i]);
    if (const auto eq = args[i].find('=');
        eq != std::string::npos && isUrlForm(std::string_view(args[i]).substr(0, eq)))
      out[i] = args[i].substr(0, eq + 1) + maskUrlCredentials(std::string_view(args[i]).substr(eq + 1));
    if (!isMaskedPosition(args, i, positionalKeyIndex)) continue;
    const std::string& arg = args[i];
    const bool wholeValue = positionalKeyIndex == i || (i > 0 && isSensitiveForm(args[i - 1]));
    // Runs after the URL step, so a position that is secret as a whole overrides the partly masked
    // URL. In the "=" form the flag name stays: "--key=abc" becomes "--key=" and the mask.
    out[i] = wholeValue ? std::string(mask) : arg.substr(0, arg.find('=') + 1) + std::string(mask);
  }
  return out;
}

std::vector<std::string> maskArgumentList(const std::vector<std::string>& cmdLine, std::string_view mask) {
  return maskArgs(cmdLine, mask, positionalKeyIndex(cmdLine));
}

std::vector<std::string> getSanitizedCmdlineArgsArr(const std::vector<std::string>& cmdLineArray) {
  return maskArgumentList(cmdLineArray, SECRET_MASK);
}

std::string getSanitizedCmdlineArgs(const std::vector<std::string>& cmdLineArray) {
  return join(getSanitizedCmdlineArgsArr(cmdLineArray));
}

namespace {

// Accepts the boolean or its exact text. Other values, such as the number 1, read as neither true
// nor false, and the caller then leaves the flag as it is.
bool readsAs(const nlohmann::ordered_json& value, bool wanted) {
  if (value.is_boolean()) return value.get<bool>() == wanted;
  return value.is_string() && value.get_ref<const std::string&>() == (wanted ? "true" : "false");
}

// A setting's value as the command line shows it: host lists as their items,
// each in double quotes, separated by blanks.
std::string shownSettingValue(const std::string& name, const nlohmann::ordered_json& value) {
  if (name != "include_hosts" && name != "exclude_hosts") return net::jsonValueText(nlohmann::json(value));
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(net::jsonValueText(nlohmann::json(item)));
  } else {
    const std::string text = net::jsonValueText(nlohmann::json(value));
    // Splits at commas and keeps empty items: "a,,b" is shown as "a" "" "b".
    for (size_t start = 0;;) {
      size_t at = text.find(',', start);
      items.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "\"" : " \"") + item + "\"";
  return out;
}

}  // namespace

std::string getUpdatedAndSanitizedCmdlineArgs(const std::vector<std::string>& cmdLineArray,
                                              const nlohmann::ordered_json& settingsApplied) {
  // Masking comes first, while the positions still match what the user typed; the settings are
  // then worked into the masked copy.
  auto line = getSanitizedCmdlineArgsArr(cmdLineArray);
  if (!settingsApplied.is_object()) return join(line);
  // Proxy host and port are shown only when both were applied; one alone is passed over.
  const bool proxyPair = settingsApplied.contains("proxy_host") && settingsApplied.contains("proxy_port");
  for (const auto& setting : settingsApplied.items()) {
    const std::string& name = setting.key();
    const auto& raw = setting.value();
    const auto& table = GS_PARAM_TO_FLAG();
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == name; });
    if (row == table.end()) continue;
    if ((name == "proxy_host" || name == "proxy_port") && !proxyPair) continue;
    const std::string& flag = row->second;
    auto at = std::find(line.begin(), line.end(), flag);
    // These two flags stand without a value, so true adds the flag if it is missing and false
    // removes it.
    if (name == "force_local" || name == "force_proxy") {
      if (readsAs(raw, true) && at == line.end()) line.push_back(flag);
      if (readsAs(raw, false) && at != line.end()) line.erase(at);
      continue;
    }
    nlohmann::ordered_json value = raw;
    if (raw.is_string()) {
      // A setting may arrive as JSON inside a string. Text that does not parse is kept as the
      // plain string.
      auto parsed = net::parseJson<nlohmann::ordered_json>(raw.get_ref<const std::string&>(), false);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
    const std::string shown = shownSettingValue(name, value);
    // The flag must stand as its own argument to be found. If a non-empty argument follows, it is
    // replaced; otherwise flag and value are added at the end.
    if (at != line.end() && at + 1 != line.end() && !(at + 1)->empty()) {
      *(at + 1) = shown;
    } else {
      line.push_back(flag);
      line.push_back(shown);
    }
  }
  return join(line);
}

std::string redactInfoFromPS(const std::vector<std::string>& args, std::optional<size_t> keyIndex) {
  std::vector<std::string> line{""};
  line.insert(line.end(), args.begin(), args.end());
  // A given index refers to `args` and moves up by one for the element in front: 2 becomes 3.
  const auto key = keyIndex ? std::optional<size_t>(*keyIndex + 1) : positionalKeyIndex(line);
  auto masked = maskArgs(line, TITLE_MASK, key);
  masked.erase(masked.begin());
  return join(masked);
}

std::vector<std::string> maskTextParts(const std::vector<std::string>& parts) {
  // The name takes the place of the executable, so that the first real part can be recognised as a
  // positional key.
  std::vector<std::string> line{"QuorvaneLocal"};
  line.insert(line.end(), parts.begin(), parts.end());
  auto masked = maskArgumentList(line, SECRET_MASK);
  masked.erase(masked.begin());
  // An empty part can be picked as the positional key and receive the mask; clearing it keeps the
  // parts as they were.
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].empty()) masked[i].clear();
  return masked;
}

std::string maskCommandText(const std::string& text) { return text::joinArgs(maskTextParts(text::split(text, ' '))); }

std::vector<std::string> secretValues(const CommandConfigs& configs, const AccessKey& key) {
  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& v) {
    // Empty values are left out, since an empty text would be found everywhere, and each value is
    // listed once.
    if (v && !v->empty() && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  };
  add(key.key());
  if (key.key()) {
    // The stored key has "#" where the given one had "-".
    std::string given = *key.key();
    std::replace(given.begin(), given.end(), '#', '-');
    // Both spellings are listed, because text from the user can hold the given form; a key without
    // "#" gives the same text and is not added again.
    add(given);
  }
  for (const auto* proxy : {&configs.proxy, &configs.localProxy}) {
    // A proxy that is not configured contributes nothing and must not be dereferenced.
    if (!*proxy) continue;
    add((*proxy)->username);
    add((*proxy)->password);
  }
  add(configs.ntlmUsername);
  add(configs.ntlmPassword);
  return out;
}

}  // namespace qv
