#pragma once
// The standard helper functions a PAC script may call, as plain functions.
// The PAC evaluator exposes them to scripts; the name look-ups (dnsResolve,
// isResolvable, isInNet with a name, myIpAddress) are done by the evaluator,
// which hands the resolved address in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pac {

bool isPlainHostName(std::string_view host);
bool dnsDomainIs(std::string_view host, std::string_view domain);
bool localHostOrDomainIs(std::string_view host, std::string_view hostdom);
int dnsDomainLevels(std::string_view host);
// Shell-style match of the whole text: "*" any run, "?" any one character.
bool shExpMatch(std::string_view text, std::string_view pattern);

// A dotted-quad IPv4 address in host byte order.
std::optional<uint32_t> parseIpv4(std::string_view text);
// `address` is the host's IPv4 address (nothing when it did not resolve).
bool isInNet(const std::optional<std::string>& address, std::string_view pattern, std::string_view mask);

// The calendar helpers take their arguments as texts (numbers in decimal) and
// the current time; a last argument "GMT" selects UTC over local time.
// Arguments of the wrong kind or number give false.
bool weekdayRange(const std::vector<std::string>& args, std::chrono::system_clock::time_point now);
bool dateRange(const std::vector<std::string>& args, std::chrono::system_clock::time_point now);
bool timeRange(const std::vector<std::string>& args, std::chrono::system_clock::time_point now);

}  // namespace qv::pac
