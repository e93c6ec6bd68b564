/*
 * Sorts received frames by their ref, builds outgoing frames, and converts texts between UTF-8 and
 * the one-byte-per-character form used in frames. Decoding loses nothing, and encoding its result
 * gives the same bytes back. Encoding other text loses whatever lies above the low 8 bits of each
 * UTF-16 unit.
 */
#include "tunnel/TunnelFrame.hpp"

namespace qv {

RepeaterSignal classifyRef(uint32_t ref) {
  switch (ref) {
    // Written as a number because no frame code has the value 1.
    case 1:
      return RepeaterSignal::Pong;
    case CODE_PING_BACKUP:
      return RepeaterSignal::BackupPing;
    case CODE_DONG:
      return RepeaterSignal::Dong;
    case CODE_RECONNECT:
      return RepeaterSignal::Reconnect;
    case CODE_CLOSE:
      return RepeaterSignal::Close;
    case CODE_RESET_CONNECTION:
      return RepeaterSignal::Reset;
    case CODE_SOCKET_REF_INFO:
      return RepeaterSignal::SocketRefInfo;
    case CODE_URL_FETCH:
      return RepeaterSignal::UrlFetch;
    // Code values missing above are ordinary refs: a frame with ref 3 belongs to a tunnelled
    // connection although CODE_DATA is 3.
    default:
      return RepeaterSignal::None;
  }
}

std::vector<uint8_t> encodeFrame(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  encodeFrameInto(out, ref, code, payload);
  return out;
}

std::string decodeOneBytePerChar(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The byte's top two bits go into the lead byte, the low six into the next: 0xE9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at `i`; a byte that starts no valid sequence
// stands for itself.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    uint32_t cp = ((b0 & 0x1Fu) << 6) | at(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // A smaller value is an overlong form, so its lead byte is taken as a character of its own
    // below.
    if (cp >= 0x800) {
      i += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  // One byte is consumed even when invalid, so the caller's loop always advances and the following
  // byte is tried afresh.
  ++i;
  return b0;
}

}  // namespace

std::string encodeOneBytePerChar(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = nextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // A surrogate pair: two code units, each cut to its low byte.
      uint32_t v = cp - 0x10000;
      // U+1F600 gives v = 0xF600, the units D83D and DE00, and so the bytes 3D and 00.
      out.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      out.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    } else {
      out.push_back(static_cast<char>(cp & 0xFF));
    }
  }
  return out;
}

}  // namespace qv
