#pragma once
// Client frames of a WebSocket (RFC 6455 section 5.2) built straight into
// an outgoing buffer: the header, then the payload masked while it is
// copied, in one pass over the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::net {

// The largest header of a masked client frame: 2 bytes, an 8-byte length
// and the 4-byte masking key.
inline constexpr size_t MAX_CLIENT_FRAME_HEADER = 14;

inline constexpr uint8_t WS_OPCODE_BINARY = 0x2;

using MaskKey = std::array<uint8_t, 4>;

// Writes the header of one whole (FIN) masked frame into `out` (room for
// MAX_CLIENT_FRAME_HEADER bytes) and returns its size.
size_t writeClientFrameHeader(uint8_t* out, uint8_t opcode, uint64_t payloadSize, const MaskKey& key);

// dst[i] = src[i] ^ key[i % 4]; `dst` may be `src`.
void maskCopy(uint8_t* dst, const uint8_t* src, size_t size, const MaskKey& key);

// Masking keys from the system's cryptographic generator, fetched in
// batches so that a frame costs no system call.
class MaskKeySource {
 public:
  MaskKey next();

 private:
  std::array<uint8_t, 4096> batch_{};
  size_t used_ = sizeof(batch_);
};

}  // namespace qv::net
