/*
 * Decodes a SOCKS5 CONNECT request from a single payload and keeps a state per repeater id and ref
 * that decides whether decoding is tried. A ref needs its state set to READY first;
 * parseSocks5Packet checks that and then hands the payload to parseSocksConnect. Nothing is
 * buffered between calls, so a request must arrive whole.
 */
#include "forwarding/QvSocksParser.hpp"

namespace qv {

namespace {

constexpr size_t ADDRESS_OFFSET = 4;

// High byte first: 0x01 0xBB gives 443. The caller must have checked that at + 1 is inside p.
uint16_t readPort(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); }

}  // namespace

std::string formatIpv6Full(const uint8_t* bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // 32 digits and 7 colons.
  out.reserve(39);
  for (int g = 0; g < 8; ++g) {
    if (g) out.push_back(':');
    for (int i = 0; i < 2; ++i) {
      const uint8_t b = bytes[g * 2 + i];
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    }
  }
  return out;
}

std::optional<SocksRequest> parseSocksConnect(std::span<const uint8_t> p) {
  if (p.size() < ADDRESS_OFFSET) return std::nullopt;
  if (p[1] != SOCKS::COMMAND_CONNECT) return std::nullopt;
  SocksRequest r;
  r.command = p[1];
  r.addressType = p[3];
  switch (p[3]) {
    case SOCKS::ADDRESS_IPV4: {
      if (p.size() < 10) return std::nullopt;
      r.address =
          std::to_string(p[4]) + "." + std::to_string(p[5]) + "." + std::to_string(p[6]) + "." + std::to_string(p[7]);
      r.offset = 8;
      break;
    }
    case SOCKS::ADDRESS_NAME: {
      if (p.size() < 5) return std::nullopt;
      const size_t length = p[4];
      // Five bytes precede the name and two port bytes follow: an 11-byte name needs 18, with the
      // port at 16.
      if (length == 0 || p.size() < 7 + length) return std::nullopt;
      r.address.assign(reinterpret_cast<const char*>(p.data() + 5), length);
      r.offset = 5 + length;
      break;
    }
    case SOCKS::ADDRESS_IPV6: {
      if (p.size() < 22) return std::nullopt;
      r.address = formatIpv6Full(p.data() + 4);
      r.offset = 20;
      break;
    }
    default:
      return std::nullopt;
  }
  // Each case that gets here has checked that offset + 2 bytes exist.
  r.port = readPort(p, r.offset);
  return r;
}

std::optional<SocksRequest> QvSocksParser::parseSocks5Packet(uint32_t ref, std::span<const uint8_t> payload,
                                                             size_t repeaterId) const {
  // A ref without a state gives nullopt, which compares unequal to READY, so it is refused too.
  if (getRepeaterRefState(repeaterId, ref) != SOCKS::READY) return std::nullopt;
  return parseSocksConnect(payload);
}

std::optional<int> QvSocksParser::getRepeaterRefState(size_t repeaterId, uint32_t ref) const {
  auto r = states_.find(repeaterId);
  if (r == states_.end()) return std::nullopt;
  auto s = r->second.find(ref);
  if (s == r->second.end()) return std::nullopt;
  return s->second;
}

void QvSocksParser::setRepeaterRefState(size_t repeaterId, uint32_t ref, int state) {
  states_[repeaterId][ref] = state;
}

// The repeater id's inner map stays, even when empty, until dropRepeater.
void QvSocksParser::deleteRepeaterRefState(size_t repeaterId, uint32_t ref) {
  auto r = states_.find(repeaterId);
  if (r != states_.end()) r->second.erase(ref);
}

size_t QvSocksParser::stateCount() const {
  size_t n = 0;
  for (const auto& [id, refs] : states_) n += refs.size();
  return n;
}

}  // namespace qv
