#pragma once
// The flag table: every command-line flag of the client, declared once, and
// what is derived from it (parser options, the help table, flag lookups).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/Settings.hpp"

namespace qv {

// How a flag takes its value. None: the next argument unless it begins with
// "-", a numeric text becomes a number, true when no value follows.
enum class FlagKind { String, Boolean, List, None };

struct FlagRecord {
  std::string name;
  std::optional<std::string> alias;
  std::optional<char> short_code;
  FlagKind type = FlagKind::None;
  std::string desc;
  bool sensitive = false;
  bool visible = true;
  // Flags that end the process before anything starts ("--help", "--version").
  bool non_initiating_param = false;
};

// What the parser needs to know about the flags.
struct ParserOptions {
  std::set<std::string> strings;
  std::set<std::string> booleans;
  std::set<std::string> lists;
  std::map<std::string, std::string> alias;  // alias -> name
};

// The table in its order, with placeholders in the help texts that name web
// addresses; lookups that only need the flag forms use it directly.
const std::vector<FlagRecord>& flagRows();

class CommandConfiguration {
 public:
  // Fills the web addresses and example hosts of the help texts from the
  // settings.
  explicit CommandConfiguration(const Settings& settings);

  const std::vector<FlagRecord>& config() const { return config_; }
  // The options table of "--help": one line per visible row, two columns.
  std::string printHelp() const;
  ParserOptions getConfigFromParam() const;

 private:
  std::vector<FlagRecord> config_;
};

// Flag lookups over the table and an argument list. A form is one argument as
// typed ("--proxy-host", "-k").
namespace QvUtils {

bool isFlagConditionMatched(const FlagRecord& row, std::string_view form);
bool isABinaryParameter(std::string_view form);
bool isANonInitiatingFlag(std::string_view form);
// Every form of the rows that the given form names, in table order.
std::vector<std::string> allFlagForms(std::string_view form);
// "--" is put in front when the flag holds no "--"; only whole elements count.
bool flagPresent(const std::vector<std::string>& args, std::string_view flag);
bool isShorthandflagPresent(const std::vector<std::string>& args, std::string_view letter);
// "--help" or "--version" stands among the arguments.
bool nonInitiatingParamPresent(const std::vector<std::string>& args);
// "--daemon" or "-d" stands among the arguments, or the flags file gave a
// value for "daemon".
bool isDaemonMode(const std::vector<std::string>& args, bool flagsFileHasDaemon = false);
// Appends "--" and the flag (the "--" only when missing) to a worker's argument list.
void addFlag(std::vector<std::string>& workerArgs, std::string_view flag);
// The text "true", the boolean true, the number 1 or the text "1".
bool parseBoolean(const nlohmann::json& value);
// The host and port of a URL as one text; nothing when the URL has no host,
// "" when it cannot be parsed.
std::optional<std::string> getHostFromURL(std::string_view url);

}  // namespace QvUtils

}  // namespace qv
