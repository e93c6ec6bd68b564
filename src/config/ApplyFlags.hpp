#pragma once
// The one way from command-line text to the settings. The text is parsed
// once into a value (`ParsedFlags`: the "--" flags, the positionals and, at
// start-up, the older single-dash forms read out of them), and that value is
// written into the records by `applyFlags`, which the worker's start-up and
// the dashboard's re-configuration share. Each flag has one step that writes
// it; a mode names the steps of each road and their order, and the few
// places where the two roads differ on purpose:
//
//  - start-up applies every flag, then the older forms, which win over
//    their "--" forms; on the way it may end the process (help, version, a
//    reserved or malformed local identifier, a missing key where the
//    dashboard cannot ask for it) and prints its notices;
//  - re-configuration applies only the re-configurable settings, never ends
//    the process, keeps the key as typed (no "-" becomes "#") and marks the
//    worker ready when the text gives one, reports what it did not read
//    (`unrecognizedArgs`), takes a local proxy's flags as no proxy set-up,
//    adds the HTTPS ports to the allowed ones at once (start-up does it in
//    its checks) and gives the discovered proxy credentials to nobody.
//
// The checks of each road stay with it (StartupChecks, CommandReconfiguration).

#include <optional>
#include <string>
#include <vector>

#include "config/AccessKey.hpp"
#include "config/ArgParser.hpp"
#include "config/OlderForms.hpp"

namespace qv {

struct Context;

enum class ApplyMode { Startup, Reconfiguration };

struct ParsedFlags {
  // The arguments as parsed: at start-up the executable's path first, on
  // re-configuration the text split at single blanks.
  std::vector<std::string> args;
  ParseResult flags;
  // Read at start-up only: re-configuration knows no older forms.
  OlderForms older;
};

ParsedFlags parseFlags(std::vector<std::string> args, const ParserOptions& options, ApplyMode mode);

// Writes the parsed flags into the records, and the key through its door,
// in the mode's order. False when the process is ending (start-up only):
// nothing after that point was applied.
bool applyFlags(const ParsedFlags& parsed, Context& ctx, AccessKeyDoor& keys, ApplyMode mode);

}  // namespace qv
