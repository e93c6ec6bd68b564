#pragma once
// JSON from outside (peers, servers, files, scripts) and JSON texts built
// from what they sent.
//
// Reading: the parser itself is iterative, but copying, comparing and
// writing a value recurse once per level, so a text nested a hundred
// thousand levels deep would end the process later, far from where it was
// read. Such texts are refused when they are read, like any other text
// that is no JSON.
//
// Writing: a text that came from outside may hold bytes that are no UTF-8
// (a lone surrogate from a script, Latin-1 from a server); they are written
// as U+FFFD instead of failing.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::net {

// Deeper than any JSON the service, a repeater or a settings file sends.
inline constexpr size_t MAX_JSON_DEPTH = 64;

// The depth of the deepest list or record in `text` (strings skipped), or
// more than `limit` as soon as it passes it: the scan stops there.
size_t jsonNestingDepth(std::string_view text, size_t limit);

// Parses `text` as nlohmann's parse does; a text nested deeper than
// `maxDepth` fails like invalid JSON: a parse_error is thrown, or with
// `allowExceptions` false the discarded value is returned.
template <class Json = nlohmann::json>
Json parseJson(std::string_view text, bool allowExceptions = true, size_t maxDepth = MAX_JSON_DEPTH) {
  if (jsonNestingDepth(text, maxDepth) > maxDepth) {
    if (!allowExceptions) return Json(nlohmann::json::value_t::discarded);
    throw Json::parse_error::create(101, 0, "JSON nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allowExceptions);
}

// The JSON text of a value, invalid UTF-8 replaced.
template <class Json>
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::net
