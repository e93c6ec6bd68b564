#pragma once
// The command line that starts a client with the settings the running client
// uses, written from the settings form's items as the web UI writes the
// command it shows (same flags, same order, same quoting), but with the key
// and the proxy password themselves. The dashboard hands it out only to its
// own page, at the moment the user copies it.

#include <string>
#include <vector>

#include "dashboard/SettingsForm.hpp"

namespace qv::dashboard {

enum class CommandShell { Posix, Windows };

// `items` in the form's order, built with the secrets in clear; the key goes
// with "--local-identifier" when the client runs under one.
std::string replicaCommandLine(const std::vector<FormItem>& items, const std::string& localIdentifier,
                               CommandShell shell);

}  // namespace qv::dashboard
