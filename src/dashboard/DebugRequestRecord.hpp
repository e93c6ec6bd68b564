#pragma once
// The record the dashboard's debug requests answer with, its error codes,
// and the small readings of a request they share: the proxy named in a
// query, the URL and debug configuration of a body, the answer a repeater
// gave to a URL fetch.

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/HttpClient.hpp"
#include "records/CommandConfigs.hpp"

namespace qv::dashboard {

// Who fetches a URL: the client itself, the client through its upstream
// proxy, or the service through a repeater.
struct DebugResolvers {
  static constexpr const char* BINARY = "binary";
  static constexpr const char* PROXY = "binary via proxy";
  static constexpr const char* REPEATER = "repeater";
};
inline constexpr DebugResolvers DEBUG_RESOLVERS{};

// Texts that name this machine anywhere in a URL: such URLs mean nothing to
// a repeater, so the client fetches them itself.
inline constexpr std::array<std::string_view, 3> DEFAULT_EXCLUDES{"localhost", "127.0.0.1", "0.0.0.0"};

// An error a debug request reports inside its record.
struct DebugError {
  std::string_view code;
  std::string_view message;
};
namespace debugerrors {
inline constexpr DebugError InvalidUrl{"InvalidUrl", "Please give a valid HTTP(s) URL in `url`"};
inline constexpr DebugError InvalidInput{"InvalidInput", "Please give a valid debug config in `debugConfig`"};
inline constexpr DebugError ProxyNotAvailable{"ProxyNotAvailable", "Proxy not available"};
inline constexpr DebugError NoConnectedRepeaters{"NoConnectedRepeaters", "Connection to Quorvane is broken."};
inline constexpr DebugError TimedOutOnWsResp{"TimedOutOnWsResp", "Timed out on waiting for response from Quorvane"};
// A local fetch that ran out of its time (the request's answer must leave
// before the dashboard gives up on it).
inline constexpr DebugError FetchTimedOut{"ETIMEDOUT", "Request Timed Out"};
// A local fetch whose answer is longer than the client keeps in memory.
inline constexpr DebugError ResponseTooLarge{"ResponseTooLarge", "The response is larger than the client keeps"};
}  // namespace debugerrors

// The debug request record: members in the order they are first set
// (error_code, error_message, requested_resolver, resolver, time_taken,
// response_headers, response_http_status, response).
using DebugRecord = nlohmann::ordered_json;

// {error_code: null, error_message: null}.
DebugRecord newDebugRecord();
void setDebugError(DebugRecord& record, const DebugError& error);
void setDebugError(DebugRecord& record, std::string code, std::string message);
// The record carries an error code (one that is not null).
bool hasDebugError(const DebugRecord& record);

// The value counts as given, as a script's `if (value)` would read it:
// not null, false, 0 or the empty text.
bool isGiven(const nlohmann::json& value);
bool isGiven(const nlohmann::ordered_json& value);

// The record with error_code and error_message set when `url` (a text) or
// `debugConfig` is missing; a missing debugConfig wins. No record given:
// a new one.
DebugRecord validateUrlDebugConfig(const nlohmann::json& url, const nlohmann::json& debugConfig,
                                   std::optional<DebugRecord> record = std::nullopt);

// `forceProxy` of a debug configuration.
bool forceProxyAsked(const nlohmann::json& debugConfig);

// The proxy named by the query keys proxyHost, proxyPort, proxyUser and
// proxyPass: a host-port record when both host and port are given.
std::optional<ProxyRecord> getProxyParams(const std::map<std::string, std::string>& query);

// "http://" put in front unless the URL starts with "http://" or "https://".
std::string withHttpScheme(std::string_view url);

// Whether the URL's text holds one of DEFAULT_EXCLUDES anywhere.
bool namesThisMachine(std::string_view url);

// The answer's headers by lower-case name; repeated ones joined with ", ",
// except Set-Cookie, whose values stay apart in a list.
nlohmann::ordered_json responseHeaderRecord(const net::HeaderList& headers);

// What the repeater route answers with a repeater's record: `success` true
// first (a `success` of the record wins), the record's members in their
// order, without `uuid`.
DebugRecord repeaterAnswerRecord(const nlohmann::ordered_json& answer);

}  // namespace qv::dashboard
