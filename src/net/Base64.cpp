/*
 * Turns Base64 text into bytes through a table built at compile time, with a marker for characters
 * to skip. Four characters are gathered into 24 bits and written as three bytes; what is left at
 * the end is handled apart.
 */
#include "net/Base64.hpp"

#include <array>

namespace qv::net {

namespace {

constexpr uint8_t NOT_BASE64 = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = NOT_BASE64;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}

constexpr std::array<uint8_t, 256> DECODE = makeDecodeTable();

}  // namespace

void decodeBase64Into(std::string_view text, std::vector<uint8_t>& out) {
  // An upper bound with room for a partial last group, cut to the real length at the end: 7
  // characters reserve 7 / 4 * 3 + 3 = 6 bytes and yield 5.
  out.resize(text.size() / 4 * 3 + 3);
  uint8_t* w = out.data();
  uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    if (ch == '=') break;
    const uint8_t v = DECODE[static_cast<uint8_t>(ch)];
    if (v == NOT_BASE64) continue;
    bits = (bits << 6) | v;
    if (++count == 4) {
      w[0] = static_cast<uint8_t>(bits >> 16);
      w[1] = static_cast<uint8_t>(bits >> 8);
      w[2] = static_cast<uint8_t>(bits);
      w += 3;
      bits = 0;
      count = 0;
    }
  }
  // Three characters hold 18 bits, so the lowest 2 are dropped; two hold 12, and 4 are dropped. A
  // single one makes no byte.
  if (count == 3) {
    w[0] = static_cast<uint8_t>(bits >> 10);
    w[1] = static_cast<uint8_t>(bits >> 2);
    w += 2;
  } else if (count == 2) {
    w[0] = static_cast<uint8_t>(bits >> 4);
    w += 1;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace qv::net
