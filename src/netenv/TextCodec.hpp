#pragma once
// Small text and byte conversions the network-environment code shares:
// Base64, UTF-8 to UTF-16 and percent-decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::netenv {

using Bytes = std::vector<uint8_t>;

std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
// Standard alphabet; padding optional. Nothing for any other character.
std::optional<Bytes> base64Decode(std::string_view text);

// UTF-16 code units of a UTF-8 text; malformed sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

std::string toHex(const Bytes& b);

}  // namespace qv::netenv
