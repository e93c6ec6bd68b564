#pragma once
// The result records of the connectivity diagnostics: what one probe found,
// in the form the console report, the tunnel request ("debug_params") and
// the dashboard read. Also the readings of raw answers the probes share.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/IsoTime.hpp"

namespace qv {

// What the probes themselves report as failures, besides the network's and
// TLS's own errors.
enum class DebugErrc {
  timedOut = 1,     // the idle limit or the deadline passed
  hangUp,           // the peer closed before it answered
  hostMismatch,     // the certificate does not name the host that was dialled
  invalidProtocol,  // a URL scheme other than http: and https:
  invalidUrl,       // a URL that does not parse
  invalidTarget,    // a host or port that may not stand in a request
  badAnswer,        // an answer that is no HTTP answer
};

}  // namespace qv

template <>
struct boost::system::is_error_code_enum<qv::DebugErrc> : std::true_type {};

namespace qv {

const boost::system::error_category& debugCategory();
boost::system::error_code make_error_code(DebugErrc e);

// Why a probe failed. The code decides what happens (time-out, MITM); the
// other fields only describe it.
struct ProbeFailure {
  ProbeFailure() = default;
  ProbeFailure(boost::system::error_code code, std::string why = {}) : ec(code), reason(std::move(why)) {}

  boost::system::error_code ec;
  // A TLS certificate check's verdict (X509_V_ERR_*), 0 when it was no
  // certificate failure.
  long certificateVerdict = 0;
  std::string syscall;   // "connect", "read", "write", "getaddrinfo"
  std::string address;   // the peer a connect failed to reach
  std::string hostname;  // the name a look-up failed for
  int port = 0;
  std::string reason;  // the failure in words, where its code says too little

  bool timedOut() const { return ec == DebugErrc::timedOut; }
};

// The failure as the records and the report show it: the error's own fields
// (errno, code, syscall, address, port for a refused connection;
// {"code":"Request Timed Out"} for an idle socket).
nlohmann::ordered_json failureJson(const ProbeFailure& failure);
std::string failureText(const ProbeFailure& failure);

// The state of the proxy on the way to the target.
struct ProxyStatus {
  std::string debugMessage;
  int statusCode = 200;
  std::string startTime;
  std::string endTime;
  nlohmann::ordered_json toJson() const;
};

// The forms of a record's `status`.
namespace debugstatus {
// An answer of a plain HTTP(S) probe.
nlohmann::ordered_json answer(int statusCode, nlohmann::ordered_json headers);
// An answer through a tunnel or on a raw socket.
nlohmann::ordered_json answer(int statusCode, nlohmann::ordered_json headers, const ProxyStatus& proxy);
// A failure, with the proxy's state once the proxy had answered.
nlohmann::ordered_json error(std::string text);
nlohmann::ordered_json error(std::string text, const ProxyStatus& proxy);
// An answer with another status than 200 where 200 was needed.
nlohmann::ordered_json refused(int statusCode, nlohmann::ordered_json headers, const ProxyStatus& proxy);
}  // namespace debugstatus

// One result record: keys info, debugMessage, startTime, endTime, status.
nlohmann::ordered_json debugResult(const std::string& info, const std::string& description,
                                   const std::string& startTime, const std::string& endTime,
                                   nlohmann::ordered_json status);

// The status code of the first "HTTP/1." + digit + white space + digits in
// a chunk of an answer, if it holds one.
std::optional<int> findStatusCode(std::string_view chunk);

// The header lines of a raw answer: the status line is skipped, the first
// empty line ends the block, each line is split at its first ":" followed by
// white space into the name (as sent) and the value; lines without that
// separator are skipped, and a later line of the same name wins.
nlohmann::ordered_json parseRawHeaders(std::string_view answer);

}  // namespace qv
