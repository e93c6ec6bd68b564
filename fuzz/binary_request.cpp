// The request-parsing log of "--verbose 3": chunks of tunnelled requests and
// of the answers, TLS records skipped across chunks. Chunks are separated by
// the byte 0x1E; a chunk that starts with "<" is an answer, and its second
// byte picks the ref.

#include "FuzzInput.hpp"
#include "forwarding/QvBinaryDataParser.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t maxParseLength = in.byte() * 64;
  size_t lines = 0;
  QvBinaryDataParser parser([&](const std::string& line) { lines += line.size() > 0; },
                            [maxParseLength] { return maxParseLength; });
  for (const auto& chunk : in.split('\x1e')) {
    const bool answer = !chunk.empty() && chunk[0] == '<';
    const uint32_t ref = chunk.size() > 1 ? static_cast<uint8_t>(chunk[1]) % 3 : 0;
    const auto bytes = fuzz::bytesOf(chunk);
    if (answer) {
      parser.parseBinaryDataResponse(bytes.subspan(1), "target.test:80", ref, 0);
    } else {
      parser.parseBinaryDataRequest(bytes, 0, ref);
    }
  }
  parser.dropRepeater(0);
  return 0;
}
