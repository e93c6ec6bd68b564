// The text a PAC script answers: the proxy of its first entry, and every
// entry in order.

#include <cctype>
#include <cstdlib>

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "net/JsonText.hpp"
#include "netenv/PacResolver.hpp"
#include "netenv/PacRoute.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  auto details = getProxyDetails(answer, fuzz::quietLogger());
  (void)net::jsonText(details.toJson());
  const auto entries = parsePacEntries(answer);
  if (entries.empty()) std::abort();
  for (const auto& e : entries) {
    if (e.text.empty() || e.kind.empty()) std::abort();
    for (char c : e.kind)
      if (std::islower(static_cast<unsigned char>(c))) std::abort();
  }
  return 0;
}
