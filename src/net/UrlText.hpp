#pragma once
// Small text helpers for building URLs and messages.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::net {

// Percent-encodes every character that may not stand in a URL path segment
// as it is (RFC 3986 pchar): "/", "?", "#", "%", blanks, non-ASCII, ...
std::string encodePathSegment(std::string_view text);

// A number as a script runtime prints it: 8.9 -> "8.9", 3.0 -> "3".
std::string numberText(double value);

// A JSON value as it reads inside a text: strings without quotes, null as
// "null", everything else in its JSON form.
std::string jsonValueText(const nlohmann::json& value);

// The host part of a URL: IPv6 literals in brackets.
std::string hostForUrl(const std::string& host);

}  // namespace qv::net
