#pragma once
// Byte and text conversions. Text is UTF-8; the "one character per byte"
// forms map each byte to the character of the same code (0 to 255), so bytes
// survive a trip through text and back unchanged.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::QvUtils {

// Bytes to text, one character per byte with the byte's value as its code.
std::string arrayBufferToString(std::span<const uint8_t> bytes);
std::string uint8ArrayToString(std::span<const uint8_t> bytes);

// Text to bytes: each character's code reduced to its low 8 bits. A byte
// that is no part of a well-formed UTF-8 character stands for itself.
std::vector<uint8_t> stringToUint8Array(std::string_view text);

// A copy of a byte buffer as a new byte array.
std::vector<uint8_t> bufferToArrayBuffer(std::span<const uint8_t> bytes);

// The first 500 characters of a text; other values unchanged.
nlohmann::ordered_json substring(const nlohmann::ordered_json& value);
std::string substring(const std::string& text);

// Bytes read as UTF-8, with each ill-formed sequence replaced by U+FFFD, so
// that the text can go into JSON whatever a peer sent.
std::string utf8Text(std::string_view bytes);

}  // namespace qv::QvUtils
