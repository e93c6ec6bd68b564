#pragma once
// Host patterns of "--include-hosts" and "--exclude-hosts" (regular
// expressions over host names, or IPv4 networks), the matchers built from
// them, and the "--client-protocol" value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/HostFilters.hpp"

namespace qv {

struct Context;
class QvLogger;

// Checks what the user typed; warnings are printed by the main process only.
class CommandFilters {
 public:
  explicit CommandFilters(Context& ctx) : ctx_(ctx) {}

  // The patterns that compile and pass the character rule, in their order.
  std::vector<std::string> filterValidRegex(const std::vector<std::string>& patterns);
  bool isValidRegex(const std::string& pattern);
  // Letters, digits and . * _ ? + , - / only, and not empty.
  bool isTunnelFilterAllowed(const std::string& pattern);
  // "ipv4" or "ipv6"; anything else falls back to "ipv4" with two warnings.
  std::string parseClientProtocol(const std::string& value);
  static bool isValidClientProtocol(std::string_view value);

 private:
  Context& ctx_;
};

namespace QvUtils {

// Compiles, and refuses nested repetitions and more than 8 quantifiers.
bool isRegexSafe(QvLogger& log, const std::string& pattern);
// Four groups of one to three digits (any one character after each of the
// first three), "/" and a prefix length of one digit or two digits starting 0-3.
bool isNetworkForm(std::string_view item);
// An IPv4 network in CIDR form; the error text when it is none.
std::optional<Ipv4Subnet> parseIpv4Network(std::string_view item, std::string* error = nullptr);
// An IPv4 address in dotted form; nothing when the text is none.
std::optional<uint32_t> parseIpv4Address(std::string_view text);

std::vector<Ipv4Subnet> convertToSubnets(QvLogger& log, const std::vector<std::string>& patterns);
std::vector<HostRegex> convertToRegexArray(QvLogger& log, const std::vector<std::string>& patterns);
bool testAgainstSubnetsArray(std::string_view host, const std::vector<Ipv4Subnet>& subnets);
// Some expression matches anywhere in the host (not anchored).
bool testAgainstRegexArray(std::string_view host, const std::vector<HostRegex>& regexes);

// The matcher lists of accepted patterns: the safe ones only, replacing what
// the lists held.
void buildHostMatchers(QvLogger& log, const std::vector<std::string>& accepted, std::vector<HostRegex>& regexes,
                       std::vector<Ipv4Subnet>& subnets);

}  // namespace QvUtils

}  // namespace qv
