#pragma once
// Tunnel frames: a 32-bit big-endian ref, a 16-bit big-endian code, then the
// payload. A frame has no length field: one transport message is one frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr size_t HEADER_SIZE = 6;
inline constexpr size_t REF_SIZE = 4;  // also the offset of the code field

// Frame codes. No code has the value 0, 1 or 5.
inline constexpr uint16_t CODE_PING = 2;
inline constexpr uint16_t CODE_DATA = 3;
inline constexpr uint16_t CODE_END = 4;
inline constexpr uint16_t CODE_CONTROL = 6;
inline constexpr uint16_t CODE_PING_BACKUP = 7;
inline constexpr uint16_t CODE_DONG = 8;
inline constexpr uint16_t CODE_RECONNECT = 9;
inline constexpr uint16_t CODE_FAILED = 10;
inline constexpr uint16_t CODE_CLOSE = 11;
inline constexpr uint16_t CODE_FORWARD_SPECIFIC_HOSTS = 12;
inline constexpr uint16_t CODE_RESET_CONNECTION = 13;
inline constexpr uint16_t CODE_SOCKET_SUMMARY = 14;
inline constexpr uint16_t CODE_PONG = 15;
inline constexpr uint16_t CODE_SOCKET_REF_INFO = 16;
inline constexpr uint16_t CODE_URL_FETCH = 17;
// Only a local close reason at shutdown; never sent.
inline constexpr uint16_t CODE_BINARY_EXIT = 18;

// Refs of the client's own frames.
inline constexpr uint32_t REF_CONTROL = 0;  // announcements, summaries query answers, URL fetches
inline constexpr uint32_t REF_PING = 1;     // pings and pong acknowledgements

// What a received frame is, decided by its ref alone: repeaters reuse a few
// code values as refs for their signals and never give a tunnelled
// connection one of them.
enum class RepeaterSignal {
  None,           // a tunnelled connection's frame
  Pong,           // 1
  BackupPing,     // 7
  Dong,           // 8
  Reconnect,      // 9
  Close,          // 11
  Reset,          // 13
  SocketRefInfo,  // 16
  UrlFetch,       // 17
};

RepeaterSignal classifyRef(uint32_t ref);
inline bool isRepeaterSignal(uint32_t ref) { return classifyRef(ref) != RepeaterSignal::None; }

// Where the text of a signal starts: byte 8 after the 4-byte argument, or
// byte 6 for the URL-fetch answer.
inline constexpr size_t SIGNAL_ARGUMENT_OFFSET = 4;
inline constexpr size_t SIGNAL_TEXT_OFFSET = 8;
inline constexpr size_t URL_FETCH_TEXT_OFFSET = 6;

// Writes ref and code big-endian into the first 6 bytes of `out`.
inline void writeFrameHeader(uint8_t* out, uint32_t ref, uint16_t code) {
  out[0] = static_cast<uint8_t>(ref >> 24);
  out[1] = static_cast<uint8_t>(ref >> 16);
  out[2] = static_cast<uint8_t>(ref >> 8);
  out[3] = static_cast<uint8_t>(ref);
  out[4] = static_cast<uint8_t>(code >> 8);
  out[5] = static_cast<uint8_t>(code);
}

inline uint32_t readUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Builds a frame into `out`, reusing its capacity: the one copy of the payload.
inline void encodeFrameInto(std::vector<uint8_t>& out, uint32_t ref, uint16_t code, std::span<const uint8_t> payload) {
  out.resize(HEADER_SIZE + payload.size());
  writeFrameHeader(out.data(), ref, code);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + HEADER_SIZE);
}

std::vector<uint8_t> encodeFrame(uint32_t ref, uint16_t code, std::span<const uint8_t> payload = {});

// A received frame seen in place. The ref needs 4 bytes; a frame shorter than
// the header has an empty payload and no code.
struct FrameView {
  std::span<const uint8_t> bytes;

  static std::optional<FrameView> parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < REF_SIZE) return std::nullopt;
    return FrameView{bytes};
  }
  uint32_t ref() const { return readUint32(bytes.data()); }
  std::optional<uint16_t> code() const {
    if (bytes.size() < HEADER_SIZE) return std::nullopt;
    return static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  }
  std::span<const uint8_t> payload() const { return from(HEADER_SIZE); }
  // The bytes from `offset` on (empty when the frame is shorter).
  std::span<const uint8_t> from(size_t offset) const {
    return offset < bytes.size() ? bytes.subspan(offset) : std::span<const uint8_t>{};
  }
  // The unsigned 32-bit argument at bytes 4..7 of a signal.
  std::optional<uint32_t> signalArgument() const {
    if (bytes.size() < SIGNAL_TEXT_OFFSET) return std::nullopt;
    return readUint32(bytes.data() + SIGNAL_ARGUMENT_OFFSET);
  }
};

// Texts in frames travel one byte per character. Received texts: each byte
// becomes the character with that code (returned as UTF-8). Sent
// announcement texts: each UTF-16 code unit of the text keeps its low 8 bits,
// so ASCII and Latin-1 pass unchanged.
std::string decodeOneBytePerChar(std::span<const uint8_t> bytes);
std::string encodeOneBytePerChar(std::string_view utf8);

inline std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace qv
