// What a proxy or a local server answers on a raw connection: the CONNECT
// answer, judged by the handshake as the program's own tunnels and as local
// forwarding's routes read it, and the NTLM handshake's answers, read whole
// (head and announced body); successive chunks are separated here by the
// byte 0x1E.

#include "FuzzInput.hpp"
#include "forwarding/HttpStream.hpp"
#include "forwarding/ProxyRequests.hpp"
#include "net/ProxyTunnelHandshake.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  net::ConnectOptions local;
  local.looseStatusLine = true;
  local.judgeUnendedHead = true;
  local.maxAnswerHead = 64 * 1024;
  local.takeBytesBehindHead = true;
  local.forwardModeAfterRefusal = true;
  net::ProxyTunnelHandshake own("target.test", "443", std::nullopt);
  net::ProxyTunnelHandshake route("target.test", "8080", std::string("Basic dTpw"), local);
  HttpAnswerReader reader;
  bool readerDone = false;
  std::string all;
  for (const auto& chunk : in.split('\x1e')) {
    all += chunk;
    auto bytes = fuzz::bytesOf(chunk);
    for (auto* handshake : {&own, &route}) {
      // Like the callers: bytes the handshake did not take stay in the stream.
      auto rest = bytes;
      while (!rest.empty() && handshake->verdict() == net::ConnectVerdict::Pending) {
        size_t took = handshake->feed(rest);
        if (took == 0) break;
        rest = rest.subspan(took);
      }
    }
    if (!readerDone) readerDone = reader.feed(bytes) || reader.failed();
  }
  (void)route.behindHead();
  for (const std::string* text : {&reader.head(), static_cast<const std::string*>(&all), &own.head()}) {
    (void)headerValue(*text, "proxy-authenticate");
    (void)headerValue(*text, "content-length");
    (void)maskProxyAuthorization(*text);
  }
  return 0;
}
