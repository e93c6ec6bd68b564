/*
 * Turns the outcome of a probe into the JSON records and texts of the diagnostics, and picks
 * status and headers out of raw answer text. failureJson() sorts a failure into one of several
 * shapes, failureText() writes that as one line, and the debugstatus functions build the status
 * object that debugResult() wraps with the probe's texts and times. Keys appear in the output in
 * the order they are assigned, since ordered_json keeps insertion order. findStatusCode() and
 * parseRawHeaders() share one pattern for a status line, statusAt().
 */
#include "debugutil/DebugRecord.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdio>
#include <ctime>

#include "logging/RequestErrors.hpp"
#include "logging/TextBytes.hpp"
#include "net/ConnectErrors.hpp"
#include "net/Text.hpp"

namespace qv {

namespace {

class DebugCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "diagnostics"; }
  std::string message(int value) const override {
    switch (static_cast<DebugErrc>(value)) {
      case DebugErrc::timedOut:
        return "Request Timed Out";
      case DebugErrc::hangUp:
        return "socket hang up";
      case DebugErrc::hostMismatch:
        return "Hostname/IP doesn't match certificate's altnames";
      case DebugErrc::invalidProtocol:
        return "protocol not supported";
      case DebugErrc::invalidUrl:
        return "Invalid URL";
      case DebugErrc::invalidTarget:
        return "Invalid host or port";
      case DebugErrc::badAnswer:
        return "Parse Error";
    }
    return "diagnostics error";
  }
};

// The name a certificate verdict is commonly reported by
// ("SELF_SIGNED_CERT_IN_CHAIN", "CERT_HAS_EXPIRED", ...).
std::string certificateName(long verdict) {
  // Borrows the naming of ConnectionError by wrapping the verdict in a failure with no real
  // target.
  net::HttpFailure failure;
  failure.certificateError = verdict;
  return ConnectionError::from(failure, net::StreamTarget{}).code();
}

bool isSystemError(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

}  // namespace

const boost::system::error_category& debugCategory() {
  // One instance for the whole process: error codes compare their categories by identity.
  static const DebugCategory category;
  return category;
}

boost::system::error_code make_error_code(DebugErrc e) { return {static_cast<int>(e), debugCategory()}; }

// The order of the tests matters: a time-out and a hang-up come first, then a certificate verdict
// outranks whatever error code came with it, and only then does the category of the code decide.
nlohmann::ordered_json failureJson(const ProbeFailure& f) {
  namespace aerr = boost::asio::error;
  nlohmann::ordered_json j;
  const auto& ec = f.ec;
  auto withReason = [&](const char* code) {
    j["code"] = code;
    // The probe's own reason wins over the general message of the error code.
    j["reason"] = f.reason.empty() ? ec.message() : f.reason;
    return j;
  };
  if (ec == DebugErrc::timedOut) {
    j["code"] = "Request Timed Out";
    return j;
  }
  if (ec == DebugErrc::hangUp) {
    j["code"] = "ECONNRESET";
    return j;
  }
  if (f.certificateVerdict != 0) {
    j["code"] = certificateName(f.certificateVerdict);
    j["reason"] = ::X509_verify_cert_error_string(f.certificateVerdict);
    return j;
  }
  if (ec.category() == debugCategory()) {
    switch (static_cast<DebugErrc>(ec.value())) {
      case DebugErrc::hostMismatch:
        return withReason("ERR_TLS_CERT_ALTNAME_INVALID");
      case DebugErrc::invalidProtocol:
        return withReason("ERR_INVALID_PROTOCOL");
      case DebugErrc::invalidUrl:
        return withReason("ERR_INVALID_URL");
      case DebugErrc::invalidTarget:
        return withReason("ERR_INVALID_HOST");
      default:
        // In practice this is badAnswer, as the time-out and the hang-up have returned above.
        return withReason("HPE_INVALID_CONSTANT");
    }
  }
  if (ec == aerr::host_not_found || ec == aerr::host_not_found_try_again || ec == aerr::no_data) {
    const char* code = ec == aerr::host_not_found_try_again ? "EAI_AGAIN" : "ENOTFOUND";
    j["errno"] = code;
    j["code"] = code;
    j["syscall"] = "getaddrinfo";
    j["hostname"] = QvUtils::utf8Text(f.hostname);
    return j;
  }
  if (isSystemError(ec)) {
    const std::string name = net::errorCodeName(ec);
    // The number is negated: a refused connection on Linux, error 111, gives errno -111.
    j["errno"] = -ec.value();
    j["code"] = name.empty() ? ec.message() : name;
    if (!f.syscall.empty()) j["syscall"] = f.syscall;
    if (!f.address.empty()) {
      j["address"] = f.address;
      j["port"] = f.port;
    }
    return j;
  }
  if (ec.category() == boost::asio::error::get_ssl_category() || ec == boost::asio::ssl::error::stream_truncated) {
    return withReason("EPROTO");
  }
  // What no test above knows is reported as a reset; the reason still carries the real message.
  return withReason("ECONNRESET");
}

std::string failureText(const ProbeFailure& failure) {
  // The replace handler writes invalid UTF-8 as replacement characters, where the default one
  // would throw.
  return failureJson(failure).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json ProxyStatus::toJson() const {
  nlohmann::ordered_json j;
  j["debugMessage"] = debugMessage;
  j["statusCode"] = statusCode;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  return j;
}

namespace debugstatus {

nlohmann::ordered_json answer(int statusCode, nlohmann::ordered_json headers) {
  nlohmann::ordered_json j;
  j["statusCode"] = statusCode;
  j["headers"] = std::move(headers);
  return j;
}

nlohmann::ordered_json answer(int statusCode, nlohmann::ordered_json headers, const ProxyStatus& proxy) {
  auto j = answer(statusCode, std::move(headers));
  j["proxyStatus"] = proxy.toJson();
  return j;
}

nlohmann::ordered_json error(std::string text) {
  nlohmann::ordered_json j;
  j["error"] = std::move(text);
  return j;
}

nlohmann::ordered_json error(std::string text, const ProxyStatus& proxy) {
  auto j = error(std::move(text));
  j["proxyStatus"] = proxy.toJson();
  return j;
}

nlohmann::ordered_json refused(int statusCode, nlohmann::ordered_json headers, const ProxyStatus& proxy) {
  // The status code becomes the error text, so a refusal with 407 reads "error":"407" and has no
  // statusCode key of its own.
  auto j = error(std::to_string(statusCode));
  j["headers"] = std::move(headers);
  j["proxyStatus"] = proxy.toJson();
  return j;
}

}  // namespace debugstatus

nlohmann::ordered_json debugResult(const std::string& info, const std::string& description,
                                   const std::string& startTime, const std::string& endTime,
                                   nlohmann::ordered_json status) {
  nlohmann::ordered_json j;
  j["info"] = info;
  j["debugMessage"] = description;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["status"] = std::move(status);
  return j;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Where "HTTP/1." + digit + white space + digits starts in `text`, and the
// number those digits give.
std::optional<std::pair<size_t, int>> statusAt(std::string_view text) {
  // After a match that fails further on, the search resumes one character later, so a stray
  // "HTTP/1." does not hide a real status line after it.
  for (size_t at = text.find("HTTP/1."); at != std::string_view::npos; at = text.find("HTTP/1.", at + 1)) {
    size_t i = at + 7;
    if (i >= text.size() || !text::isDigit(text[i])) continue;
    ++i;
    size_t blanks = i;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == blanks || i >= text.size() || !text::isDigit(text[i])) continue;
    // Nine digits at most keep the value below 1,000,000,000, which fits in an int of 32 bits.
    int code = 0;
    // A status is three digits; more only make a number no answer carries.
    for (size_t n = 0; i < text.size() && text::isDigit(text[i]) && n < 9; ++i, ++n) code = code * 10 + (text[i] - '0');
    return std::make_pair(at, code);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> findStatusCode(std::string_view chunk) {
  auto found = statusAt(chunk);
  if (!found) return std::nullopt;
  return found->second;
}

nlohmann::ordered_json parseRawHeaders(std::string_view answer) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  size_t pos = 0;
  while (pos <= answer.size()) {
    size_t eol = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One past the end stops the loop after a last line without a line feed.
    pos = eol == std::string_view::npos ? answer.size() + 1 : eol + 1;
    if (statusAt(line)) continue;
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Only a colon followed by white space separates: "a:b: c" gives the name "a:b" and the value
    // "c", while "a:b" alone is skipped.
    while (colon != std::string_view::npos && (colon + 1 >= line.size() || !isBlank(line[colon + 1])))
      colon = line.find(':', colon + 1);
    if (colon == std::string_view::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && isBlank(line[value])) ++value;
    // A repeated name keeps its last value, and names keep the case they came in.
    headers[QvUtils::utf8Text(line.substr(0, colon))] = QvUtils::utf8Text(line.substr(value));
  }
  return headers;
}

}  // namespace qv
