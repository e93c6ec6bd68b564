/*
 * Checks host patterns and turns the accepted ones into matchers. filterValidRegex keeps the
 * patterns that fit the grammar and the character set and warns about the others.
 * buildHostMatchers takes accepted patterns, drops those that repeat too much and sorts the rest
 * by isNetworkForm: network forms become IPv4 subnets, the others RE2 expressions. Both
 * conversions ask that same question, so no pattern lands in both lists. Each list has its own
 * test function for a host, and the client protocol value is normalised here too.
 */
#include "config/HostPatterns.hpp"
#include "net/Text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "config/JsRegex.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"
#include "records/HostFilters.hpp"

namespace qv {

namespace {

// Inclusive: eight quantifiers pass, the ninth makes the pattern unsafe.
constexpr int MAX_SAFE_REPETITIONS = 8;

// Reads one to three digits at `i`; false when there are none.
bool digitGroup(std::string_view t, size_t& i, unsigned* value = nullptr) {
  size_t start = i;
  // Three digits at most keep the value at 999 or below, so it cannot overflow; the range check
  // against 255 is left to parseIpv4Address.
  unsigned v = 0;
  while (i < t.size() && i - start < 3 && text::isDigit(t[i])) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
  if (value) *value = v;
  return i > start;
}

// Four digit groups, each of the first three followed by any one character.
// Returns the position after the fourth group.
std::optional<size_t> dottedForm(std::string_view t, unsigned octets[4], char separators[3]) {
  size_t i = 0;
  for (int g = 0; g < 4; ++g) {
    if (!digitGroup(t, i, &octets[g])) return std::nullopt;
    if (g < 3) {
      if (i >= t.size()) return std::nullopt;
      separators[g] = t[i++];
    }
  }
  return i;
}

}  // namespace

std::vector<std::string> CommandFilters::filterValidRegex(const std::vector<std::string>& patterns) {
  std::vector<std::string> compiled;
  for (const auto& p : patterns)
    if (isValidRegex(p)) compiled.push_back(p);
  // A second pass over the compiled patterns, so the warnings about grammar all come before those
  // about characters.
  std::vector<std::string> kept;
  for (const auto& p : compiled)
    if (isTunnelFilterAllowed(p)) kept.push_back(p);
  // Printed once per call, however many patterns were dropped, after the warnings that name them.
  if (kept.size() != patterns.size()) {
    ctx_.log.warnMain(ctx_.env.warnings.SUPPORTED_WILDCARDS);
    ctx_.log.warnMain(ctx_.env.warnings.MORE_DETAILS);
  }
  return kept;
}

bool CommandFilters::isValidRegex(const std::string& pattern) {
  if (analyseJsRegex(pattern).valid) return true;
  ctx_.log.warnMain(ctx_.env.warnings.INVALID_REGEX, pattern);
  return false;
}

bool CommandFilters::isTunnelFilterAllowed(const std::string& pattern) {
  const bool allowed = !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::isDigit(c) ||
           std::string_view(".*_?+,-/").find(c) != std::string_view::npos;
  });
  if (!allowed) ctx_.log.warnMain(ctx_.env.warnings.NOT_ALLOWED_REGEX, pattern);
  return allowed;
}

std::string CommandFilters::parseClientProtocol(const std::string& value) {
  std::string lower = value;
  // tolower is undefined for negative values, hence the unsigned char parameter. "IPv6" becomes
  // "ipv6" and is accepted.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (isValidClientProtocol(lower)) {
    ctx_.log.infoMain(ctx_.env.infos.PROTOCOL_SUPPLIED, lower, lower);
    return lower;
  }
  ctx_.log.warnMain(ctx_.env.warnings.INVALID_PROTOCOL, lower);
  ctx_.log.warnMain(ctx_.env.warnings.PROTOCOL_FALLBACK);
  return "ipv4";
}

bool CommandFilters::isValidClientProtocol(std::string_view value) { return value == "ipv4" || value == "ipv6"; }

namespace QvUtils {

// Nesting is refused whatever the count: "(a+)+" holds two quantifiers and still fails.
bool isRegexSafe(QvLogger& log, const std::string& pattern) {
  auto a = analyseJsRegex(pattern);
  if (a.valid && !a.nestedRepetition && a.repetitions <= MAX_SAFE_REPETITIONS) return true;
  log.print(QvLogLevel::Other, "Provided regex " + pattern + " is not safe");
  return false;
}

bool isNetworkForm(std::string_view item) {
  unsigned octets[4];
  char separators[3];
  auto i = dottedForm(item, octets, separators);
  // The slash must follow the fourth group directly, which also rules out a plain address without
  // a prefix.
  if (!i || *i >= item.size() || item[*i] != '/') return false;
  std::string_view prefix = item.substr(*i + 1);
  if (prefix.size() == 1) return text::isDigit(prefix[0]);
  return prefix.size() == 2 && prefix[0] >= '0' && prefix[0] <= '3' && text::isDigit(prefix[1]);
}

std::optional<uint32_t> parseIpv4Address(std::string_view text) {
  unsigned octets[4];
  char separators[3];
  auto end = dottedForm(text, octets, separators);
  if (!end || *end != text.size()) return std::nullopt;
  uint32_t address = 0;
  for (int g = 0; g < 4; ++g) {
    // dottedForm lets any character separate the groups; here it must be a dot. "10-0-0-0/8"
    // therefore has the network form but gives no subnet.
    if (octets[g] > 255 || (g < 3 && separators[g] != '.')) return std::nullopt;
    address = (address << 8) | octets[g];
  }
  return address;
}

std::optional<Ipv4Subnet> parseIpv4Network(std::string_view item, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Ipv4Subnet> {
    if (error) *error = "Error: " + std::move(why);
    return std::nullopt;
  };
  auto slash = item.find('/');
  if (slash == std::string_view::npos) return fail("Invalid net address: " + std::string(item));
  auto address = parseIpv4Address(item.substr(0, slash));
  if (!address) return fail("Invalid net address: " + std::string(item.substr(0, slash)));
  std::string_view bitsText = item.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 2 || !std::all_of(bitsText.begin(), bitsText.end(), text::isDigit))
    return fail("Invalid mask for ip4: " + std::string(bitsText));
  // One or two digits are certain at this point, so stoi can neither throw nor overflow.
  int bits = std::stoi(std::string(bitsText));
  if (bits > 32) return fail("Invalid mask for ip4: " + std::string(bitsText));
  Ipv4Subnet subnet;
  // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask directly. For /20
  // the shift is 12 and the mask 0xFFFFF000.
  subnet.mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
  subnet.network = *address & subnet.mask;
  subnet.text = std::string(item);
  return subnet;
}

std::vector<Ipv4Subnet> convertToSubnets(QvLogger& log, const std::vector<std::string>& patterns) {
  std::vector<Ipv4Subnet> out;
  for (const auto& item : patterns) {
    // Patterns without the network form are passed over silently because convertToRegexArray
    // handles them.
    if (!isNetworkForm(item)) continue;
    std::string error;
    if (auto subnet = parseIpv4Network(item, &error)) {
      out.push_back(std::move(*subnet));
    } else {
      log.print(QvLogLevel::Other, "Exception " + error + " when forming subnets for " + item);
    }
  }
  return out;
}

std::vector<HostRegex> convertToRegexArray(QvLogger& log, const std::vector<std::string>& patterns) {
  std::vector<HostRegex> out;
  RE2::Options options;
  // RE2 would otherwise write its own message for a bad pattern; the error is logged through `log`
  // below.
  options.set_log_errors(false);
  for (const auto& item : patterns) {
    // A network form that parseIpv4Network refused is skipped here as well and does not come back
    // as an expression.
    if (isNetworkForm(item)) continue;
    auto re = std::make_shared<const RE2>(item, options);
    if (!re->ok()) {
      log.print(QvLogLevel::Other, "Exception SyntaxError: " + re->error() + " when forming regex for " + item);
      continue;
    }
    out.push_back({item, std::move(re)});
  }
  return out;
}

bool testAgainstSubnetsArray(std::string_view host, const std::vector<Ipv4Subnet>& subnets) {
  auto address = parseIpv4Address(host);
  // A host name is no IPv4 address and so matches no subnet, not even one with prefix 0.
  if (!address) return false;
  return std::any_of(subnets.begin(), subnets.end(), [&](const Ipv4Subnet& s) { return s.contains(*address); });
}

bool testAgainstRegexArray(std::string_view host, const std::vector<HostRegex>& regexes) {
  return std::any_of(regexes.begin(), regexes.end(),
                     [&](const HostRegex& r) { return r.re && RE2::PartialMatch(host, *r.re); });
}

void buildHostMatchers(QvLogger& log, const std::vector<std::string>& accepted, std::vector<HostRegex>& regexes,
                       std::vector<Ipv4Subnet>& subnets) {
  std::vector<std::string> safe;
  for (const auto& p : accepted)
    if (isRegexSafe(log, p)) safe.push_back(p);
  // Both lists are assigned, not appended to, so a repeated call leaves no matchers of earlier
  // patterns.
  subnets = convertToSubnets(log, safe);
  regexes = convertToRegexArray(log, safe);
}

}  // namespace QvUtils

}  // namespace qv
