/*
 * Builds the dashboard's settings form from the current records. A builder makes the items in a
 * fixed order, taking the account's enforced value over the local one for the settings that
 * support it, and adds placeholder, tooltip, lock and rank from tables keyed by the item's name.
 * The request for a subset then filters by label, sorts by rank and hands the items back, each
 * able to turn itself into JSON. The builder only reads the records and keeps references to them,
 * so they must outlive it.
 */
#include "dashboard/SettingsForm.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "config/ArgParser.hpp"
#include "config/ShownSecret.hpp"
#include "net/ErrorPage.hpp"

namespace qv::dashboard {

namespace {

using formJson = nlohmann::ordered_json;

// Keyed by the item's name as passed to add(). A name without an entry, such as "forceLocal", gets
// no placeholder, and toJson then leaves the field out.
const std::map<std::string, std::string>& formPlaceholders() {
  static const std::map<std::string, std::string> table{
      {"proxyHost", "eg: 192.168.4.3"},
      {"proxyPort", "eg: 8080"},
      {"proxyUser", "eg: myUser"},
      {"proxyPass", "eg: anyHiddenWords"},
      {"logFile", "eg: /some/path/here"},
      {"pacFile", "eg: /some/path/here"},
      {"includeHosts", "eg: \".*.example.com\",\".*.example.org\""},
      {"excludeHosts", "eg: \".*.example.com\",\".*.example.org\""},
      {"only", "eg: localhost,8800,0 for HTTP or localhost,8800,1 for HTTPS"},
      {"httpsPorts", "eg: 8443,4885"},
      {"localFolderPath", "eg: /path/to/folder"},
  };
  return table;
}

const std::map<std::string, std::string>& formTooltips() {
  static const std::map<std::string, std::string> table{
      {"key", "Your unique Quorvane access key"},
      {"forceLocal", "Force all traffic through your system"},
      {"proxyHost", "Hostname and port number for your proxy server"},
      {"proxyPort", "Port number where your proxy server is listening"},
      {"proxyUser", "Username to authenticate via the proxy server"},
      {"proxyPass", "Password associated with your username on the proxy server"},
      {"verbose", "Indicate if you want a verbose output to the terminal (and log file)"},
      {"logFile", "Desired path to log the Binary\u2019s output into"},
      {"pacFile", "Absolute Path to PAC File to set proxy"},
      {"includeHosts", "Restrict the Binary to only resolve to a domain and port"},
      {"excludeHosts", "Disallows a domain and port from resolving on the binary"},
      {"only", "Restrict the Binary to only resolve to a domain and port"},
      {"forceProxy", "Force all traffic through the configured proxy"},
      {"proxyType", "Indicate if your proxy is transparent or MITM (sniffs SSL exchanges)"},
      {"httpsPorts", "Port number for your HTTPS server behind proxy"},
      {"localFolderPath", "Specify the Local folder to be used for testing"},
  };
  return table;
}

// Lower ranks come first and gaps do no harm. The two host lists share 14 and so keep the order in
// which they are built; "localFolderPath" has no entry, which puts it at the end.
const std::map<std::string, int>& formRanks() {
  static const std::map<std::string, int> table{
      {"key", 0},       {"forceLocal", 1}, {"proxyHost", 2},   {"proxyPort", 3},     {"proxyUser", 4},
      {"proxyPass", 5}, {"forceProxy", 6}, {"verbose", 7},     {"logFile", 8},       {"only", 10},
      {"pacFile", 11},  {"proxyType", 12}, {"httpsPorts", 13}, {"includeHosts", 14}, {"excludeHosts", 14},
  };
  return table;
}

// Labels of each subset.
const std::set<std::string>& proxySubsetLabels() {
  // These are matched against an item's label, not its name. A label changed in build() has to
  // change here too, or the item drops out of the proxy form.
  static const std::set<std::string> labels{"Access Key", "Force Proxy",    "MITM Proxy",    "Proxy Details",
                                            "Proxy Port", "Proxy Username", "Proxy Password"};
  return labels;
}

// An enforced list may come as an array or as a single value: ["a.com","b.com"] becomes
// "a.com,b.com", and a single value is given as its own text.
std::string joinedList(const formJson& value) {
  if (!value.is_array()) return valueText(nlohmann::json(value));
  std::string out;
  for (const auto& item : value) out += (out.empty() ? "" : ",") + valueText(nlohmann::json(item));
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// The form has one verbose switch, on only for level 3. The level may be a number or a text, so 3
// and "3" both turn it on, while 2 or an unset level leaves it off.
bool logLevelIsThree(const std::optional<nlohmann::json>& level) {
  if (!level) return false;
  if (level->is_number()) return level->get<double>() == 3;
  if (level->is_string()) return parseNumericText(level->get_ref<const std::string&>()) == 3.0;
  return false;
}

class FormBuilder {
 public:
  explicit FormBuilder(const FormRecords& r) : r_(r), enforced_(r.facts.globalSettingsApplied) {}

  // Moves the items out at the end, so a builder is good for one call.
  std::vector<FormItem> build() {
    const auto& cc = r_.cmd.commandConfigs;
    const auto& proxy = cc.proxy;
    // A proxy given as a PAC file has no host or port of its own to show.
    const bool hostPort = proxy && proxy->type != ProxyRecord::Type::PacFile;

    std::optional<formJson> key;
    // The real key is used only when the caller asked for clear secrets and a key exists.
    // Otherwise the shown form is taken, and with neither the item carries no value.
    if (r_.secretsInClear && r_.key.key()) {
      key = formJson(*r_.key.key());
    } else if (auto shown = r_.key.formValue()) {
      key = formJson(*shown);
    }
    add("key", "Access Key", false, true, "", key);
    add("forceLocal", "Force Local", true, true, "",
        enforcedOr("force_local", formJson(r_.switches.forwardAllHosts.value_or(false))));
    add("forceProxy", "Force Proxy", true, false, "", enforcedOr("force_proxy", formJson(r_.switches.forceProxy)));
    add("verbose", "Verbose", true, false, "", formJson(logLevelIsThree(cc.logLevel)));
    add("proxyType", "MITM Proxy", true, false, "",
        formJson(proxy.has_value() && proxy->type == ProxyRecord::Type::LocalProxy));
    // Without a proxy these four are empty texts. With one, a part it lacks becomes no value at
    // all, so toJson omits the field: a proxy without a username yields a "proxyUser" item that
    // has no "value".
    std::optional<formJson> host = formJson(""), port = formJson(""), user = formJson(""), pass = formJson("");
    if (proxy) {
      host = hostPort ? std::optional<formJson>(formJson(proxy->host)) : std::nullopt;
      host = enforcedOr("proxy_host", host);
      // The port is a JSON value, so a null one has to be caught here to count as absent rather
      // than be sent as null.
      port = hostPort && !proxy->port.is_null() ? std::optional<formJson>(formJson(proxy->port)) : std::nullopt;
      port = enforcedOr("proxy_port", port);
      user = proxy->username ? std::optional<formJson>(formJson(*proxy->username)) : std::nullopt;
      pass = std::nullopt;
      if (proxy->password) pass = formJson(r_.secretsInClear ? *proxy->password : shownPassword(*proxy->password));
    }
    add("proxyHost", "Proxy Details", false, true, "proxyDetails", host);
    add("proxyPort", "Proxy Port", false, true, "proxyDetails", port);
    add("proxyUser", "Proxy Username", false, true, "proxyCredentials", user);
    add("proxyPass", "Proxy Password", false, true, "proxyCredentials", pass);
    std::optional<formJson> pacFile = formJson("");
    // Follows the same rule as the proxy fields: empty text without a proxy, no value when there
    // is a proxy but no PAC file.
    if (proxy) pacFile = cc.pacFile ? std::optional<formJson>(formJson(*cc.pacFile)) : std::nullopt;
    add("pacFile", "PAC File", false, false, "", pacFile);
    add("includeHosts", "Include Hosts", false, false, "", enforcedListOr("include_hosts", cc.includeHosts));
    add("excludeHosts", "Exclude Hosts", false, false, "", enforcedListOr("exclude_hosts", cc.excludeHosts));
    add("only", "Only Allow", false, false, "", formJson(cc.hostOnly.value_or("")));
    add("logFile", "Log File", false, false, "", formJson(cc.logFilePath.value_or("")));
    // The item appears only when there is more than one port; two ports "443" and "8443" show as
    // "443,8443".
    if (r_.switches.SSL_ALLOWED_PORTS.size() > 1)
      add("httpsPorts", "HTTPS Ports", false, false, "", formJson(joined(r_.switches.SSL_ALLOWED_PORTS)));
    add("localFolderPath", "Folder Testing", false, false, "", formJson(r_.switches.localFolderPath.value_or("")));
    // back() is the folder item only because it was added just before; an add() placed between the
    // two lines would give the note to the wrong item.
    items_.back().extraNote = folderNote();
    return std::move(items_);
  }

 private:
  void add(const std::string& name, const std::string& label, bool toggle, bool visible, const std::string& group,
           std::optional<formJson> value) {
    FormItem item;
    item.isToggle = toggle;
    item.argument = label;
    item.value = std::move(value);
    item.name = name;
    item.isVisible = visible;
    item.groupName = group;
    if (auto it = formPlaceholders().find(name); it != formPlaceholders().end()) item.placeHolderText = it->second;
    if (auto it = formTooltips().find(name); it != formTooltips().end()) item.tooltipText = it->second;
    // The lock depends on the enforced entry being present, even when it is null. For such an
    // entry enforcedValue finds nothing, so the item shows the local value but stays locked.
    // "proxyHost" is looked up as "proxy_host".
    item.disabled = enforced_.is_object() && enforced_.contains(snakeCase(name));
    if (auto it = formRanks().find(name); it != formRanks().end()) item.rank = it->second;
    items_.push_back(std::move(item));
  }

  // The pointer leads into the enforced settings themselves, and is null when these are no object,
  // lack the name or hold null for it.
  const formJson* enforcedValue(const char* name) const {
    if (!enforced_.is_object()) return nullptr;
    auto it = enforced_.find(name);
    if (it == enforced_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::optional<formJson> enforcedOr(const char* name, std::optional<formJson> otherwise) const {
    if (const formJson* v = enforcedValue(name)) return *v;
    return otherwise;
  }

  formJson enforcedListOr(const char* name, const std::vector<std::string>& otherwise) const {
    if (const formJson* v = enforcedValue(name)) return formJson(joinedList(*v));
    return formJson(joined(otherwise));
  }

  formJson folderNote() const {
    const auto& folderHost = r_.repeaterConfig.localFolderServer;
    // A null note is still a set note, so the folder item is sent with "extraNote": null while no
    // folder is being served.
    if (r_.switches.localServerFlag != 1 || !folderHost) return nullptr;
    // The note is HTML and holds the host twice, in the link and as its text, so the host is
    // escaped once before both uses.
    const std::string host = net::escapeHtml(*folderHost);
    return "Folder test by visiting <a href=\"http://" + host + "\" target=\"_blank\">" + host + "</a>";
  }

  const FormRecords& r_;
  const formJson& enforced_;
  std::vector<FormItem> items_;
};

}  // namespace

formJson FormItem::toJson() const {
  formJson j;
  j["isToggle"] = isToggle;
  j["argument"] = argument;
  if (value) j["value"] = *value;
  j["name"] = name;
  j["isVisible"] = isVisible;
  j["groupName"] = groupName;
  if (placeHolderText) j["placeHolderText"] = *placeHolderText;
  if (tooltipText) j["tooltipText"] = *tooltipText;
  // The field is the text "disabled" or the boolean false, never true.
  j["disabled"] = disabled ? formJson("disabled") : formJson(false);
  if (extraNote) j["extraNote"] = *extraNote;
  return j;
}

std::string snakeCase(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      // The check keeps a leading capital from starting with an underscore: "ProxyHost" gives
      // "proxy_host". Each later capital gets its own, so "useSSL" gives "use_s_s_l".
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<FormItem> buildFormItems(const FormRecords& records) { return FormBuilder(records).build(); }

std::optional<std::vector<FormItem>> formItemsFor(const FormRecords& records, const std::string& subset) {
  const std::string wanted = subset.empty() ? FORM_SUBSET_DASHBOARD : subset;
  // An unknown subset is turned away before any item is built.
  if (wanted != FORM_SUBSET_PROXY && wanted != FORM_SUBSET_DASHBOARD) return std::nullopt;
  auto items = buildFormItems(records);
  if (wanted == FORM_SUBSET_PROXY) {
    std::erase_if(items, [](const FormItem& item) { return proxySubsetLabels().count(item.argument) == 0; });
    // Some of these items, such as "Force Proxy", are built hidden; the proxy form shows all it
    // keeps.
    for (auto& item : items) item.isVisible = true;
  }
  // The Folder Testing item has no rank: it goes last.
  std::stable_sort(items.begin(), items.end(), [](const FormItem& a, const FormItem& b) {
    // An item with a rank goes before one without. Two without a rank compare as equal in both
    // directions, as the sort requires of its comparison.
    if (!a.rank || !b.rank) return a.rank.has_value() && !b.rank.has_value();
    return *a.rank < *b.rank;
  });
  return items;
}

std::string unknownSubsetMessage(const std::string& subset) {
  return "Incorrect Subset of config inputs requested [" + subset + "]. Allowed values (" + FORM_SUBSET_PROXY + ", " +
         FORM_SUBSET_DASHBOARD + ").";
}

}  // namespace qv::dashboard
