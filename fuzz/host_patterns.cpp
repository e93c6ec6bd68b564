// Host patterns ("--include-hosts", "--exclude-hosts" and the account's
// enforced include and exclude hosts): the script-grammar analysis that
// decides whether a pattern compiles and is safe, the networks, the compiled
// matchers and the matching. Patterns are separated by ","; the last line
// after a line feed is the host to match.

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "config/HostPatterns.hpp"
#include "config/JsRegex.hpp"
#include "records/HostFilters.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string host = "www.intranet.test";
  if (auto nl = text.rfind('\n'); nl != std::string::npos) {
    host = text.substr(nl + 1);
    text.resize(nl);
  }
  std::vector<std::string> patterns;
  for (size_t start = 0;;) {
    size_t at = text.find(',', start);
    patterns.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  auto& log = fuzz::quietLogger();
  for (const auto& p : patterns) {
    (void)analyseJsRegex(p);
    (void)QvUtils::parseIpv4Network(p);
  }
  std::vector<HostRegex> regexes;
  std::vector<Ipv4Subnet> subnets;
  QvUtils::buildHostMatchers(log, patterns, regexes, subnets);
  (void)QvUtils::testAgainstRegexArray(host, regexes);
  (void)QvUtils::testAgainstSubnetsArray(host, subnets);
  (void)QvUtils::testAgainstSubnetsArray("10.1.2.3", subnets);
  return 0;
}
