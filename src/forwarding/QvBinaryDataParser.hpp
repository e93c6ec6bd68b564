#pragma once
// The request-parsing log of "--verbose 3" and above: the plain-text
// requests and responses that pass through tunnelled connections, one line
// per chunk, with TLS records skipped (also when a record continues over
// later chunks of its ref). Proxy credentials never reach a line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>

namespace qv {

class QvBinaryDataParser {
 public:
  static constexpr size_t SSL_HEADER_LENGTH = 5;
  static constexpr size_t RESPONSE_LOG_CHARS = 500;

  // `line` prints one debug line; `maxParseLength` is read for every chunk
  // (the allocation may change it).
  QvBinaryDataParser(std::function<void(const std::string&)> line, std::function<size_t()> maxParseLength);

  // One chunk from the tunnel for the local side.
  void parseBinaryDataRequest(std::span<const uint8_t> chunk, size_t repeaterId, uint32_t ref);
  // One chunk from the local side for the tunnel.
  void parseBinaryDataResponse(std::span<const uint8_t> chunk, const std::string& targetKey, uint32_t ref,
                               size_t repeaterId);

  // A chunk longer than the record header that starts with one.
  static bool isSSLPacket(std::span<const uint8_t> bytes);
  static size_t getRecordLength(std::span<const uint8_t> bytes);

  size_t getBytesToSkip(size_t repeaterId, uint32_t ref) const;
  void setBytesToSkip(size_t repeaterId, uint32_t ref, size_t count);
  void deleteBytesToSkip(size_t repeaterId, uint32_t ref);
  void dropRepeater(size_t repeaterId) { bytesToSkip_.erase(repeaterId); }

 private:
  std::function<void(const std::string&)> line_;
  std::function<size_t()> maxParseLength_;
  std::unordered_map<size_t, std::unordered_map<uint32_t, size_t>> bytesToSkip_;
};

}  // namespace qv
