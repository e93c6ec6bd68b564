// The NTLM challenge (Type 2) a local server answers with: read from the
// "WWW-Authenticate" lines of its answer, and the Type 3 message built on it.

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "netenv/NtlmAuth.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string answer = in.restText();
  const ntlm::Credentials credentials{"user", "secret", "corp", "ws 1"};
  auto& log = fuzz::quietLogger();
  if (auto type2 = ntlm::parseType2Message(answer, &log)) {
    const ntlm::Challenge client{1, 2, 3, 4, 5, 6, 7, 8};
    (void)ntlm::createType3Message(*type2, credentials, client);
  }
  (void)ntlm::parseValidType2Response(answer, "intranet.test", "80", credentials, &log);
  (void)ntlm::validateType3Response(answer);
  (void)ntlm::addHeaderToRawPacket(answer, "X-Test: 1");
  return 0;
}
