#pragma once
// console.error with a catalogue code.

#include <boost/asio/io_context.hpp>

#include "logging/Catalogue.hpp"

namespace qv {

struct Context;
class QvLogger;

// Prints the lines of a catalogue entry (nothing in a fork, nothing for a code
// without an entry); with printErrorCodeLink, the link line and, on the next
// turn of the loop, the help hint.
void consoleErrorCode(Context& ctx, int code, const CatalogueOptions& options = {});
// The same for a component that holds the catalogue, the logger and the loop
// itself (none when `catalogue` is null).
void consoleErrorCode(boost::asio::io_context& io, QvLogger& log, const QvErrorCatalogue* catalogue, int code,
                      const CatalogueOptions& options = {});

// "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help"
const char* defaultHelpMessage();

}  // namespace qv
