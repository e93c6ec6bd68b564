// What a proxy or a local server answers on a raw connection: the CONNECT
// answer and the NTLM handshake's answers are read whole (head and announced
// body) from successive chunks, separated here by the byte 0x1E.

#include "FuzzInput.hpp"
#include "forwarding/HttpStream.hpp"
#include "forwarding/ProxyRequests.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  HttpAnswerReader reader;
  std::string all;
  for (const auto& chunk : in.split('\x1e')) {
    all += chunk;
    if (reader.feed(fuzz::bytesOf(chunk)) || reader.failed()) break;
  }
  for (const std::string* text : {&reader.head(), static_cast<const std::string*>(&all)}) {
    (void)answerStatusIs(*text, "200");
    (void)answerStatusIs(*text, "407");
    (void)headerValue(*text, "proxy-authenticate");
    (void)headerValue(*text, "content-length");
    (void)maskProxyAuthorization(*text);
  }
  return 0;
}
