#pragma once
// The SOCKS5 CONNECT request with which every tunnelled connection begins
// (no method negotiation comes before it), the fixed reply, and the per-ref
// state that says whether a ref's next frame may be read as a request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace qv {

namespace SOCKS {
inline constexpr uint8_t COMMAND_CONNECT = 1;
inline constexpr uint8_t ADDRESS_IPV4 = 1;
inline constexpr uint8_t ADDRESS_NAME = 3;
inline constexpr uint8_t ADDRESS_IPV6 = 4;
inline constexpr int READY = 2;
}  // namespace SOCKS

// Always the same: succeeded, bound to 0.0.0.0:0. A failure follows it as a
// separate CODE_FAILED frame.
inline constexpr std::array<uint8_t, 10> SOCKS_REPLY{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

struct SocksRequest {
  int version = 5;
  int command = 0;
  uint16_t port = 0;
  int addressType = 0;
  // Dotted IPv4, the name as sent, or IPv6 as eight full lower-case groups.
  std::string address;
  // Index of DST.PORT in the payload.
  size_t offset = 0;
};

// Reads a CONNECT request; nothing when the command is not CONNECT, the
// address type is unknown, the payload is shorter than its address needs or
// the name is empty. Bytes after the port are ignored.
std::optional<SocksRequest> parseSocksConnect(std::span<const uint8_t> payload);

// Sixteen bytes as eight groups of four lower-case hex digits, none left out.
std::string formatIpv6Full(const uint8_t* bytes);

class QvSocksParser {
 public:
  // The request, when the ref is READY and the payload is a readable CONNECT.
  std::optional<SocksRequest> parseSocks5Packet(uint32_t ref, std::span<const uint8_t> payload,
                                                size_t repeaterId) const;

  std::optional<int> getRepeaterRefState(size_t repeaterId, uint32_t ref) const;
  void setRepeaterRefState(size_t repeaterId, uint32_t ref, int state);
  void deleteRepeaterRefState(size_t repeaterId, uint32_t ref);
  // A frame arrived on the ref: READY unless it has a state already.
  void markSeen(size_t repeaterId, uint32_t ref) { states_[repeaterId].try_emplace(ref, SOCKS::READY); }
  // Forgets every state of a repeater id.
  void dropRepeater(size_t repeaterId) { states_.erase(repeaterId); }
  size_t stateCount() const;

 private:
  std::unordered_map<size_t, std::unordered_map<uint32_t, int>> states_;
};

}  // namespace qv
