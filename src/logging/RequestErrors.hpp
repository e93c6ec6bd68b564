#pragma once
// The errors a request fails with. Every one has a name, a code and a
// message; the request errors also carry the request's metadata record.

#include <boost/system/error_code.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/HttpClient.hpp"

namespace qv {

// A plain error ("Error"): what a bad argument or a failed connection gives.
class BasicError : public std::runtime_error {
 public:
  explicit BasicError(const std::string& message, std::string code = {})
      : BasicError("Error", std::move(code), message) {}

  const std::string& name() const { return name_; }
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }

  // Set on the errors of service requests; null elsewhere.
  nlohmann::ordered_json metadata;
  // What went wrong, as a code: the system's, the route's or the certificate
  // check's (certificateCategory); empty for errors that carry none.
  // Decisions read this, never the name, code or message texts.
  boost::system::error_code cause;
  // The HTTP status of an answer the request got but could not use: one
  // whose body is no JSON, or a proxy's refusal of the tunnel. 0 otherwise.
  int answerStatus = 0;

  // The error as events carry it: name, code (when it has one), message and
  // the fields of its kind. The metadata is left to the event itself.
  virtual nlohmann::ordered_json toJson() const;

 protected:
  BasicError(std::string name, std::string code, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)), code_(std::move(code)) {}

 private:
  std::string name_;
  std::string code_;
};

class QuorvaneError : public BasicError {
 public:
  explicit QuorvaneError(const std::string& message) : BasicError("QuorvaneError", "QUORVANE_BASE_ERROR", message) {}

 protected:
  QuorvaneError(std::string name, std::string code, const std::string& message)
      : BasicError(std::move(name), std::move(code), message) {}
};

// The base of the request failures that have a type of their own.
class RequestError : public QuorvaneError {
 protected:
  RequestError(std::string name, std::string code, const std::string& message, const std::string& defaultMessage,
               nlohmann::ordered_json requestMetadata)
      : QuorvaneError(std::move(name), std::move(code), message.empty() ? defaultMessage : message) {
    metadata = std::move(requestMetadata);
  }
};

class HTTPTimeoutError : public RequestError {
 public:
  HTTPTimeoutError(const std::string& message, nlohmann::ordered_json metadata)
      : RequestError("HTTPTimeoutError", "QUORVANE_HTTP_TIMEOUT", message, "HTTP Request has timed out.",
                     std::move(metadata)) {}
};

class JSONParseError : public RequestError {
 public:
  JSONParseError(const std::string& message, nlohmann::ordered_json metadata)
      : RequestError("JSONParseError", "QUORVANE_JSON_PARSE_ERROR", message, "Failed to parse JSON response",
                     std::move(metadata)) {}
};

// The category of a server certificate that did not verify; the value is the
// certificate check's verdict (an X509_V_ERR_* value).
const boost::system::error_category& certificateCategory();

// A request that failed on the network: refused, unresolvable, reset, a
// certificate that does not verify. Its code is the system's name for the
// failure ("ECONNREFUSED", "ENOTFOUND", "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
// "ERR_TLS_CERT_ALTNAME_INVALID", ...), as reports show it; its `cause` is
// the failure's error code, which decisions compare.
class ConnectionError : public BasicError {
 public:
  ConnectionError(const std::string& message, std::string code, std::string syscall = {}, std::string address = {},
                  std::string port = {})
      : BasicError(message, std::move(code)),
        syscall_(std::move(syscall)),
        address_(std::move(address)),
        port_(std::move(port)) {}

  // Describes a failed exchange with `target`.
  static ConnectionError from(const net::HttpFailure& failure, const net::StreamTarget& target);

  const std::string& syscall() const { return syscall_; }
  nlohmann::ordered_json toJson() const override;

 private:
  // The error's texts for a failed exchange.
  static ConnectionError describe(const net::HttpFailure& failure, const net::StreamTarget& target);

  std::string syscall_;
  std::string address_;
  std::string port_;
};

// Whether a failed request met a server certificate that did not verify.
bool isCertificateFailure(const BasicError& error);

// What an asynchronous call hands back: a value, or the error it failed with.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::shared_ptr<const BasicError> error;

  bool ok() const { return value.has_value(); }
  template <class E>
  const E* errorAs() const {
    return dynamic_cast<const E*>(error.get());
  }

  static Outcome success(T v) { return Outcome{std::move(v), nullptr}; }
  template <class E>
  static Outcome failure(E e) {
    return Outcome{std::nullopt, std::make_shared<const E>(std::move(e))};
  }
};

}  // namespace qv
