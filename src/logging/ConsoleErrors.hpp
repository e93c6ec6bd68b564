#pragma once
// console.error with a catalogue code.

#include "logging/Catalogue.hpp"

namespace qv {

struct Context;

// Prints the lines of a catalogue entry (nothing in a fork, nothing for a code
// without an entry); with printErrorCodeLink, the link line and, on the next
// turn of the loop, the help hint.
void consoleErrorCode(Context& ctx, int code, const CatalogueOptions& options = {});

// "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help"
const char* defaultHelpMessage();

}  // namespace qv
