#pragma once
// The answers an HTTP server gives when nothing more specific does: a
// small HTML page naming what went wrong ("Cannot GET /x", "Bad Request").

#include <string>
#include <string_view>

#include "net/HttpServer.hpp"

namespace qv::net {

// `text` with the five HTML special characters escaped.
std::string escapeHtml(std::string_view text);

// The page for a status, showing `message` (escaped here).
ServerResponse errorPageAnswer(unsigned status, std::string_view message);

// The text of a status as a page shows it ("Bad Request", "Payload Too Large", ...).
std::string statusText(unsigned status);

}  // namespace qv::net
