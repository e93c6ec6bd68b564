#pragma once
// The older single-dash forms ("-k" and a key, "-proxyHost" and a host, "-v",
// ...) and the bare positional key, folder and server list, read out of the
// positionals that the "--" parse left over. Reading writes no record: it
// gives a value, which start-up applies after the "--" flags, so that an
// older form wins over its "--" form.
//
// A form is looked for once, as a whole positional, at its first
// occurrence; a form that takes a value takes the positional after it when
// that is not empty, whatever it looks like. The forms are read in a fixed
// order, and what one takes is gone for those after it.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/ArgParser.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

struct OlderForms {
  bool enableLoggingForAPI = false;    // "-enableLoggingForAPI"
  bool help = false;                   // "-h"
  bool version = false;                // "-version" or "-V"
  bool daemonInstance = false;         // "-daemonInstance": this is the daemon child
  std::optional<std::string> logFile;  // "-logFile"
  // "-f" stands among the positionals, and how many were left when the
  // key was looked for (the executable's path not counted).
  bool folderFlag = false;
  size_t positionalsAtKeyCheck = 0;
  std::optional<int> logLevel;              // "-vvv" 3, "-vv" 2, "-v" 1: the last found wins
  bool onlyGantrel = false;                 // "-onlyGantrel"
  bool force = false;                       // "-force" or "-F"
  bool forceLocal = false;                  // "-forcelocal"
  bool forceProxy = false;                  // "-forceproxy"
  std::optional<std::string> region;        // "-r"
  std::optional<std::string> parallelRuns;  // "-parallelRuns", kept as text
  // "-tunnelIdentifier", "-uniqueIdentifier", "-localIdentifier" in the
  // order they apply: the form and its value.
  std::vector<std::pair<std::string, std::string>> identifiers;
  std::optional<std::string> pacFile;     // "-pacFile"
  std::optional<ProxyRecord> proxy;       // "-proxyHost" with its port and credentials
  std::optional<ProxyRecord> localProxy;  // "-localProxyHost" with its port and credentials
  bool hostOnlyMode = false;              // "-only"
  std::optional<std::string> key;         // "-k"
  // The first positional left, taken as the key when nothing gave one.
  std::optional<Positional> positionalKey;
  // In folder mode without a folder, the next positional.
  std::optional<std::string> folder;
  // Without "--only", a positional holding "," is the server list.
  std::optional<std::string> hostOnly;
  // The first positional nobody took (the rest are ignored).
  std::optional<Positional> leftover;
};

// `flags` is the parse of the whole argument list, the executable's path
// first among its positionals; what its "--" flags set decides a few forms
// (a PAC file keeps "-proxyHost" out, "--key" the positional key, ...).
OlderForms readOlderForms(const ParseResult& flags);

}  // namespace qv
