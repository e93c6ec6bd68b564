/*
 * Converts between raw bytes and UTF-8 text, and cuts or repairs text without splitting a
 * character. The functions that read text step through it with one strict decoder, which reports
 * length 0 for a malformed position; each caller then moves on by a single byte, so every loop
 * ends on any input.
 */
#include "logging/TextBytes.hpp"

namespace qv::QvUtils {

namespace {

constexpr size_t SUBSTRING_LENGTH = 500;

// Byte 0xE9 takes the two-byte branch and becomes C3 A9.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 character at `i` and its code point; 0 when
// the bytes there form none.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t len;
  // The smallest code point this length may carry; it rejects overlong forms such as C0 80, which
  // would decode to 0.
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the text counts as malformed, and this check keeps the loop
  // below from reading past the end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string arrayBufferToString(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t byte : bytes) appendCodePoint(out, byte);
  return out;
}

std::string uint8ArrayToString(std::span<const uint8_t> bytes) { return arrayBufferToString(bytes); }

std::vector<uint8_t> stringToUint8Array(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decodeAt(text, i, cp);
    if (len == 0) {
      out.push_back(static_cast<uint8_t>(text[i]));
      ++i;
    } else {
      // Codes above 255 lose their high bits: U+0141 becomes 0x41.
      out.push_back(static_cast<uint8_t>(cp & 0xFF));
      i += len;
    }
  }
  return out;
}

std::vector<uint8_t> bufferToArrayBuffer(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string substring(const std::string& text) {
  size_t i = 0;
  // Counts characters, not bytes, so the result can take up to 2000 bytes; a malformed byte counts
  // as one character.
  for (size_t count = 0; i < text.size() && count < SUBSTRING_LENGTH; ++count) {
    uint32_t cp = 0;
    size_t len = decodeAt(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

nlohmann::ordered_json substring(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return value;
  return substring(value.get_ref<const std::string&>());
}

std::string utf8Text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    size_t len = decodeAt(bytes, i, cp);
    if (len == 0) {
      // One replacement goes in per rejected byte, so E2 82 followed by "A" gives two of them and
      // then the "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qv::QvUtils
