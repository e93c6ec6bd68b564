/*
 * Turns chunks of tunnelled traffic into at most one log line each, handed to a callback. For
 * requests, a count per repeater id and ref remembers how much of a TLS record is still to come,
 * so the chunks of one ref must be passed in the order they arrived. Responses use no such state:
 * a chunk is logged only when it begins like an HTTP/1 answer.
 */
#include "forwarding/QvBinaryDataParser.hpp"

#include <algorithm>
#include <cctype>

#include "forwarding/ProxyRequests.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

QvBinaryDataParser::QvBinaryDataParser(std::function<void(const std::string&)> line,
                                       std::function<size_t()> maxParseLength)
    : line_(std::move(line)), maxParseLength_(std::move(maxParseLength)) {}

bool QvBinaryDataParser::isSSLPacket(std::span<const uint8_t> b) {
  // The test is "at most", so a chunk of exactly 5 bytes, a bare header, does not count as a
  // record.
  if (b.size() <= SSL_HEADER_LENGTH) return false;
  return b[0] >= 20 && b[0] <= 23 && b[1] == 3 && b[2] <= 3;
}

// Big-endian and without the 5 header bytes: 0x01 0x2C gives 300. The caller must have checked
// that bytes 3 and 4 exist.
size_t QvBinaryDataParser::getRecordLength(std::span<const uint8_t> b) { return (size_t{b[3]} << 8) | b[4]; }

size_t QvBinaryDataParser::getBytesToSkip(size_t repeaterId, uint32_t ref) const {
  auto r = bytesToSkip_.find(repeaterId);
  if (r == bytesToSkip_.end()) return 0;
  auto s = r->second.find(ref);
  return s == r->second.end() ? 0 : s->second;
}

void QvBinaryDataParser::setBytesToSkip(size_t repeaterId, uint32_t ref, size_t count) {
  // Zero is not stored, so a missing entry and nothing left to skip mean the same.
  if (count == 0) {
    deleteBytesToSkip(repeaterId, ref);
    return;
  }
  bytesToSkip_[repeaterId][ref] = count;
}

void QvBinaryDataParser::deleteBytesToSkip(size_t repeaterId, uint32_t ref) {
  auto r = bytesToSkip_.find(repeaterId);
  if (r != bytesToSkip_.end()) r->second.erase(ref);
}

void QvBinaryDataParser::parseBinaryDataRequest(std::span<const uint8_t> chunk, size_t repeaterId, uint32_t ref) {
  // A chunk may hold the end of one record, further records and plain
  // bytes after them: each part is handled in turn.
  while (!chunk.empty()) {
    if (const size_t skip = getBytesToSkip(repeaterId, ref)) {
      if (skip >= chunk.size()) {
        setBytesToSkip(repeaterId, ref, skip - chunk.size());
        return;
      }
      deleteBytesToSkip(repeaterId, ref);
      chunk = chunk.subspan(skip);
      continue;
    }
    if (isSSLPacket(chunk)) {
      const size_t record = getRecordLength(chunk) + SSL_HEADER_LENGTH;
      // A record of 305 bytes of which 100 have arrived stores 205. If the next chunk has 250
      // bytes, 205 are dropped and the other 45 are examined afresh.
      if (chunk.size() < record) {
        setBytesToSkip(repeaterId, ref, record - chunk.size());
        return;
      }
      chunk = chunk.subspan(record);
      continue;
    }
    const std::string prefix = "[PARSING REQUEST][" + std::to_string(repeaterId) + "][" + std::to_string(ref) + "] ";
    const size_t limit = maxParseLength_();
    if (chunk.size() > limit) {
      line_(prefix + std::to_string(limit) + "+ data received. Skipping");
    } else {
      // Forward mode adds the proxy's credentials to requests.
      line_(prefix + maskProxyAuthorization(decodeOneBytePerChar(chunk)));
    }
    // Plain bytes are taken to reach to the end of the chunk, so nothing after them is examined
    // for records.
    return;
  }
}

void QvBinaryDataParser::parseBinaryDataResponse(std::span<const uint8_t> chunk, const std::string& targetKey,
                                                 uint32_t ref, size_t repeaterId) {
  const auto head = chunk.first(std::min(chunk.size(), RESPONSE_LOG_CHARS));
  // "HTTP/1." + any character + " " + digits, letter case ignored.
  static constexpr std::string_view PREFIX = "http/1.";
  // The checks below read up to index 9.
  if (head.size() < 10) return;
  for (size_t i = 0; i < PREFIX.size(); ++i)
    if (std::tolower(head[i]) != PREFIX[i]) return;
  if (head[8] != ' ' || !std::isdigit(head[9])) return;
  line_("[PARSING RESPONSE (500chars)][" + std::to_string(repeaterId) + "][" + std::to_string(ref) + "] " +
        decodeOneBytePerChar(head) + " FROM " + targetKey);
}

}  // namespace qv
