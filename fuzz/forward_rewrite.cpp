// Forward mode: the heads of requests the tunnel carries to a local proxy are
// rewritten, bodies pass untouched. Chunks are separated by the byte 0x1E; the
// first byte says whether the proxy takes credentials.

#include "FuzzInput.hpp"
#include "forwarding/HttpStream.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::optional<std::string> auth;
  if (in.byte() & 1) auth = "Basic dXNlcjpwYXNz";
  ForwardRewriter rewriter("target.test:8080", auth);
  std::vector<uint8_t> out;
  for (const auto& chunk : in.split('\x1e')) rewriter.rewrite(fuzz::bytesOf(chunk), out);
  return 0;
}
