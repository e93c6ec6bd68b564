/*
 * Turns the settings form's items into a command line that can be pasted into a shell. commandArgs
 * decides which items appear, under which flag and with which values, keeping the form's order;
 * replicaCommandLine then joins them, quoting values by the rules of the chosen shell. Flags are
 * written unquoted, since they come from the items' names and not from what the user typed.
 */
#include "dashboard/CommandLineText.hpp"

#include <map>

#include "config/ArgParser.hpp"
#include "net/Text.hpp"

namespace qv::dashboard {

namespace {

using itemJson = nlohmann::ordered_json;

// One flag and what follows it: no values for a bare switch, several for a host list.
struct CommandArg {
  std::string flag;
  std::vector<std::string> values;
  // Host lists: every value quoted.
  bool quoteAll = false;
};

// forceLocal -> force-local; the folder item is the "--folder" flag.
std::string commandFlag(const std::string& name) {
  if (name == "localFolderPath") return "folder";
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Absent means null, false, 0 or an empty text. The text "false" counts as present, and so does a
// list, even an empty one.
bool commandValuePresent(const std::optional<itemJson>& v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_number()) return v->get<double>() != 0;
  return true;
}

// The number 1 and the text "1" are not true here, so such an item keeps its value instead of
// becoming a bare switch.
bool commandValueTrue(const itemJson& v) { return v == itemJson(true) || v == itemJson("true"); }

// Letters, digits and the punctuation a shell leaves alone.
bool plainWord(const std::string& v) {
  // An empty value has to be quoted, or the argument would vanish from the line.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A POSIX shell: plain words as they are, anything else in single quotes, so
// that no value runs a command when the line is pasted.
std::string posixQuoted(const std::string& v, bool always) {
  // Double quotes serve only when the value holds none of the characters that stay special inside
  // them. Otherwise even a host list falls through to single quotes: a$b becomes 'a$b'.
  if (always && v.find_first_of("\"$`\\!") == std::string::npos) return "\"" + v + "\"";
  if (!always && plainWord(v)) return v;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Windows: double quotes as the C runtime reads them (a quote inside escaped
// with a backslash, the backslashes before a quote or at the end doubled).
std::string windowsQuoted(const std::string& v, bool always) {
  if (!always && plainWord(v)) return v;
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling.
  size_t backslashes = 0;
  for (char c : v) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before an ordinary character the count is written unchanged. Before a quote, one backslash
    // becomes three: two that read as one, and one that escapes the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::vector<std::string> hostList(const itemJson& v) {
  std::vector<std::string> hosts;
  if (v.is_array()) {
    for (const auto& h : v) hosts.push_back(valueText(nlohmann::json(h)));
  } else {
    hosts = text::split(valueText(nlohmann::json(v)), ',');
  }
  // Empty entries would otherwise show up as "" arguments, since host lists are always quoted.
  std::erase(hosts, std::string());
  return hosts;
}

std::vector<CommandArg> commandArgs(const std::vector<FormItem>& items, const std::string& localIdentifier) {
  static const std::map<std::string, std::string> proxyToLocal{{"proxy-host", "local-proxy-host"},
                                                               {"proxy-port", "local-proxy-port"},
                                                               {"proxy-user", "local-proxy-user"},
                                                               {"proxy-pass", "local-proxy-pass"}};
  // Only noted while reading, because the proxy items may come before the type; the flags are
  // renamed once all items are read. The type itself is not written as a flag.
  bool mitm = false;
  std::vector<CommandArg> args;
  for (const auto& item : items) {
    const std::string flag = commandFlag(item.name);
    const bool present = commandValuePresent(item.value);
    if (flag == "proxy-type") {
      if (present && commandValueTrue(*item.value)) mitm = true;
    } else if (flag == "verbose") {
      // Any present value gives level 3. This comes before the test for true, which would write
      // the flag without a level.
      if (present) args.push_back({flag, {"3"}});
    } else if (flag == "include-hosts" || flag == "exclude-hosts") {
      auto hosts = present ? hostList(*item.value) : std::vector<std::string>{};
      if (!hosts.empty()) args.push_back({flag, std::move(hosts), true});
    } else if (!present) {
      continue;
    } else if (commandValueTrue(*item.value)) {
      args.push_back({flag, {}});
    } else if (flag == "key") {
      args.push_back({flag, {valueText(nlohmann::json(*item.value))}});
      if (!localIdentifier.empty()) args.push_back({"local-identifier", {localIdentifier}});
    } else {
      args.push_back({flag, {valueText(nlohmann::json(*item.value))}});
    }
  }
  if (mitm) {
    // Renamed in place, so the order stays: proxy-host becomes local-proxy-host.
    for (auto& a : args)
      if (auto it = proxyToLocal.find(a.flag); it != proxyToLocal.end()) a.flag = it->second;
  }
  return args;
}

}  // namespace

// On a POSIX shell, a localFolderPath of "/srv/my files" as the only item gives ./QuorvaneLocal
// --folder '/srv/my files'.
std::string replicaCommandLine(const std::vector<FormItem>& items, const std::string& localIdentifier,
                               CommandShell shell) {
  const bool windows = shell == CommandShell::Windows;
  std::string line = windows ? "QuorvaneLocal.exe" : "./QuorvaneLocal";
  for (const auto& arg : commandArgs(items, localIdentifier)) {
    line += " --" + arg.flag;
    for (const auto& v : arg.values)
      line += " " + (windows ? windowsQuoted(v, arg.quoteAll) : posixQuoted(v, arg.quoteAll));
  }
  return line;
}

}  // namespace qv::dashboard
