#pragma once
// Base64 decoding into a reused buffer, for payloads that arrive as text on
// a hot path.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::net {

// Decodes `text` into `out` (replacing what it held, keeping its capacity).
// Both the standard and the URL-safe alphabets are read; characters outside
// them (line breaks, blanks) are skipped, and the text ends at its first "=",
// as lenient decoders do. Trailing bits that make no whole byte are dropped.
void decodeBase64Into(std::string_view text, std::vector<uint8_t>& out);

}  // namespace qv::net
