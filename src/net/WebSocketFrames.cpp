/*
 * Builds masked client frames in memory the caller provides: a key is drawn, the header is written
 * with it, and the payload is masked behind the header. Header and payload must use the same key,
 * since the peer unmasks with the one it finds in the header. The keys come from a random batch
 * that is refilled once used up.
 */
#include "net/WebSocketFrames.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace qv::net {

size_t writeClientFrameHeader(uint8_t* out, uint8_t opcode, uint64_t payloadSize, const MaskKey& key) {
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  size_t at = 2;
  // The shortest length form is chosen: 300 bytes give 126, 0x01, 0x2c, then the key at offset 4,
  // and 8 is returned.
  if (payloadSize < 126) {
    out[1] = static_cast<uint8_t>(0x80 | payloadSize);
  } else if (payloadSize <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<uint8_t>(payloadSize >> 8);
    out[3] = static_cast<uint8_t>(payloadSize);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payloadSize >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(out + at, key.data(), key.size());
  return at + key.size();
}

void maskCopy(uint8_t* dst, const uint8_t* src, size_t size, const MaskKey& key) {
  // 32 bytes at a time in vector registers, then eight, then one: the key
  // repeated, in memory order.
  using Block = uint64_t __attribute__((vector_size(32)));
  uint8_t wide[32];
  for (int i = 0; i < 32; ++i) wide[i] = key[i % 4];
  Block kb;
  std::memcpy(&kb, wide, sizeof kb);
  uint64_t k;
  std::memcpy(&k, wide, sizeof k);
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    Block v;
    std::memcpy(&v, src + i, sizeof v);
    v ^= kb;
    std::memcpy(dst + i, &v, sizeof v);
  }
  // Both block sizes are multiples of four, so each block starts at key byte 0.
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, sizeof v);
    v ^= k;
    std::memcpy(dst + i, &v, sizeof v);
  }
  for (; i < size; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ key[i % 4]);
}

MaskKey MaskKeySource::next() {
  // A new source starts with used_ at the batch size, so the first call fills it.
  if (used_ + 4 > batch_.size()) {
    if (RAND_bytes(batch_.data(), static_cast<int>(batch_.size())) != 1)
      throw std::runtime_error("no random bytes for WebSocket masking keys");
    used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), batch_.data() + used_, key.size());
  used_ += key.size();
  return key;
}

}  // namespace qv::net
