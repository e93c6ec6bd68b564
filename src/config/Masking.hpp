#pragma once
// Hiding sensitive values wherever an argument list is shown or reported.
//
// Seven flags carry secrets (the access key and the user names and passwords
// of the upstream proxy, the local proxy and NTLM). Their values never appear
// in a process title, a log or event record, or a command line reported to
// the service, in whatever form they were given: "--flag value", "--flag=value",
// the short "-k", the older single-dash forms, or the key as a bare positional.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/SecretText.hpp"

namespace qv {

struct CommandConfigs;
class AccessKey;

// The mask of the process title.
inline constexpr const char* TITLE_MASK = "***";

// Every argument form whose value is a secret: for each sensitive flag in
// flag-table order "--" and its name, "--" and its alias, "-" and its short
// code; then the older single-dash forms.
const std::vector<std::string>& getSensitiveFlags();

// The URL with its user name and password, when it has any, replaced by the
// secret mask: what reports, records and logs may show of it. A URL without
// a scheme ("user:pass@host/path") is read from its authority on.
std::string maskUrlCredentials(std::string_view url);

// A copy of a command line (executable path first) with every secret value
// replaced by `mask`:
//  - the argument right after a sensitive form, when there is one and it is
//    not empty (a following flag is hidden too: better one flag too many);
//  - the part after the first "=" of a sensitive "--" form, when not empty;
//  - the argument that the start-up reads as the key when no key flag gives
//    one (the first positional left after the older single-dash forms);
//  - the user name and password inside the URL of "--debug-url".
// The list keeps its length and order.
std::vector<std::string> maskArgumentList(const std::vector<std::string>& cmdLine, std::string_view mask);

// The same with the positional key given (or none): for callers that already
// know which argument the start-up took as the key.
std::vector<std::string> maskArgs(const std::vector<std::string>& args, std::string_view mask,
                                  std::optional<size_t> positionalKeyIndex = std::nullopt);
// Whether `maskArgs` would hide the argument at this index.
bool isMaskedPosition(const std::vector<std::string>& args, size_t index,
                      std::optional<size_t> positionalKeyIndex = std::nullopt);

// Parts of a command line (no executable path) masked as `maskArgumentList`
// masks them; an empty part stays empty, so that what is shown still tells
// where the blanks were.
std::vector<std::string> maskTextParts(const std::vector<std::string>& parts);
// A command-line text split at single blanks, masked the same way and
// joined again.
std::string maskCommandText(const std::string& text);

// The reported forms of `cmdLineArray` (executable path first).
std::vector<std::string> getSanitizedCmdlineArgsArr(const std::vector<std::string>& cmdLineArray);
std::string getSanitizedCmdlineArgs(const std::vector<std::string>& cmdLineArray);
// The command line every log trace carries: the masked list with the
// settings the account enforces (name -> value, in the service's order)
// applied as the flags they stand for.
std::string getUpdatedAndSanitizedCmdlineArgs(
    const std::vector<std::string>& cmdLineArray,
    const nlohmann::ordered_json& settingsApplied = nlohmann::ordered_json::object());

// The arguments (without the executable path) joined by blanks for the
// process title, each secret shown as "***". The positional key is found as
// the start-up finds it, unless its index among `args` is given.
std::string redactInfoFromPS(const std::vector<std::string>& args,
                             std::optional<size_t> positionalKeyIndex = std::nullopt);

// The secret values this process knows: the key (as given and as stored),
// and the user names and passwords of the proxies and of NTLM. Empty values
// are left out.
std::vector<std::string> secretValues(const CommandConfigs& configs, const AccessKey& key);

}  // namespace qv
