#pragma once
// The settings form of the dashboard (GET "/configure"): one item per
// setting with its current value, label, placeholder, tooltip, visibility
// and rank, locked where the account enforces the setting. Secrets never
// leave the process in it: the access key and the proxy password are given
// in their shown forms (config's ShownSecret), and a shown form that comes
// back means "unchanged".

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/AccessKey.hpp"
#include "records/CommandConfigs.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/SessionFacts.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv::dashboard {

// What the form reads.
struct FormRecords {
  const TunnelSwitches& switches;
  const SessionFacts& facts;
  const RepeaterConfig& repeaterConfig;
  const CommandLineProcessor& cmd;
  // Shown only as its form value, its shown form.
  const AccessKey& key;
  // The key and the proxy password themselves in place of their shown forms:
  // only for the command line the user copies, never for an answer's form.
  bool secretsInClear = false;
};

struct FormItem {
  bool isToggle = false;
  std::string argument;
  std::optional<nlohmann::ordered_json> value;
  std::string name;
  bool isVisible = false;
  std::string groupName;
  std::optional<std::string> placeHolderText;
  std::optional<std::string> tooltipText;
  bool disabled = false;
  // Set on the Folder Testing item only (null outside folder testing).
  std::optional<nlohmann::ordered_json> extraNote;
  std::optional<int> rank;

  nlohmann::ordered_json toJson() const;
};

// The subsets a form may be asked for.
inline constexpr const char* FORM_SUBSET_PROXY = "proxy";
inline constexpr const char* FORM_SUBSET_DASHBOARD = "dashboard";

// forceLocal -> force_local, proxyHost -> proxy_host.
std::string snakeCase(std::string_view name);

// Every item, in the order they are built.
std::vector<FormItem> buildFormItems(const FormRecords& records);

// The items of a subset ("" counts as the dashboard's), ordered by rank
// (items without one last; equal ranks keep their order); nothing for an
// unknown subset.
std::optional<std::vector<FormItem>> formItemsFor(const FormRecords& records, const std::string& subset);

// The answer's error text for an unknown subset.
std::string unknownSubsetMessage(const std::string& subset);

}  // namespace qv::dashboard
