// PAC scripts from outside: whatever a script does (loop for ever, allocate
// without end, recurse without end, throw, answer with any text), its
// evaluation ends by its deadline, within its memory cap, and its answer is
// read without failing. The system side answers without DNS.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "netenv/PacEvaluator.hpp"
#include "netenv/PacResolver.hpp"
#include "netenv/PacRoute.hpp"

using namespace qv;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PacSystem system{[](const std::string& host) -> std::optional<std::string> {
                                  if (host == "intranet.test") return std::string("10.1.2.3");
                                  return std::nullopt;
                                },
                                [] { return std::string("192.0.2.10"); },
                                [] { return std::chrono::system_clock::from_time_t(1798759815); }};
  const std::string script(reinterpret_cast<const char*>(data), size);
  constexpr auto DEADLINE = 200ms;
  const auto start = std::chrono::steady_clock::now();
  PacResult r =
      evaluatePacScript(script, "https://intranet.test/path", "intranet.test", system, 16u << 20, start + DEADLINE);
  // The interpreter checks the deadline every so many instructions and a
  // native call (a regular expression) may take a while: seconds of slack.
  if (std::chrono::steady_clock::now() - start > DEADLINE + 10s) {
    std::fprintf(stderr, "the evaluation overran its deadline\n");
    std::abort();
  }
  (void)checkPacSyntax(script, 16u << 20);
  if (!r.error) {
    auto details = getProxyDetails(r.answer, fuzz::quietLogger());
    (void)details.toJson();
    (void)parsePacEntries(r.answer);
  }
  return 0;
}
