// The SOCKS5 CONNECT request that opens every tunnelled connection.

#include <cstdlib>

#include "FuzzInput.hpp"
#include "forwarding/QvSocksParser.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  auto request = parseSocksConnect(payload);
  if (request) {
    // What was read lies inside the payload, and names a place to go.
    if (request->address.empty() || request->offset + 2 > size) std::abort();
    if (request->port != ((payload[request->offset] << 8) | payload[request->offset + 1])) std::abort();
  }
  QvSocksParser parser;
  parser.markSeen(0, 7);
  auto again = parser.parseSocks5Packet(7, payload, 0);
  if (again.has_value() != request.has_value()) std::abort();
  return 0;
}
