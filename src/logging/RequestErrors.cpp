/*
 * Turns transport failures into errors with a message, a short code and, where they apply, the
 * system call, address and port, worded like Node.js network errors. ConnectionError::from() takes
 * the text from describe(), then attaches the proxy status and the underlying cause. In describe()
 * the first match wins, so the order of its tests matters: specific grounds come first and the
 * catch-all last. Certificate verdicts travel in an error category of their own, by which
 * isCertificateFailure() recognises them later.
 */
#include "logging/RequestErrors.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "net/ProxyTunnel.hpp"

namespace qv {

namespace {

// Names of the certificate verdicts, as TLS clients commonly report them.
const char* certificateCode(long verdict) {
  switch (verdict) {
// Each entry returns its own name as text: QV_CERT_CASE(CERT_HAS_EXPIRED) becomes the case
// X509_V_ERR_CERT_HAS_EXPIRED and returns "CERT_HAS_EXPIRED".
#define QV_CERT_CASE(name) \
  case X509_V_ERR_##name:  \
    return #name;
    QV_CERT_CASE(UNABLE_TO_GET_ISSUER_CERT)
    QV_CERT_CASE(UNABLE_TO_GET_CRL)
    QV_CERT_CASE(UNABLE_TO_DECRYPT_CERT_SIGNATURE)
    QV_CERT_CASE(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY)
    QV_CERT_CASE(CERT_SIGNATURE_FAILURE)
    QV_CERT_CASE(CERT_NOT_YET_VALID)
    QV_CERT_CASE(CERT_HAS_EXPIRED)
    QV_CERT_CASE(ERROR_IN_CERT_NOT_BEFORE_FIELD)
    QV_CERT_CASE(ERROR_IN_CERT_NOT_AFTER_FIELD)
    QV_CERT_CASE(DEPTH_ZERO_SELF_SIGNED_CERT)
    QV_CERT_CASE(SELF_SIGNED_CERT_IN_CHAIN)
    QV_CERT_CASE(UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
    QV_CERT_CASE(UNABLE_TO_VERIFY_LEAF_SIGNATURE)
    QV_CERT_CASE(CERT_CHAIN_TOO_LONG)
    QV_CERT_CASE(CERT_REVOKED)
    QV_CERT_CASE(INVALID_CA)
    QV_CERT_CASE(PATH_LENGTH_EXCEEDED)
    QV_CERT_CASE(INVALID_PURPOSE)
    QV_CERT_CASE(CERT_UNTRUSTED)
    QV_CERT_CASE(CERT_REJECTED)
#undef QV_CERT_CASE
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      // A wrong host name and a wrong IP address share this code, which describe() compares
      // against to choose its own message.
      return "ERR_TLS_CERT_ALTNAME_INVALID";
    default:
      return "CERT_VERIFY_FAILED";
  }
}

// Gives verdict numbers a category of their own, so that one is not taken for an errno of the same
// value.
class CertificateCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "certificate"; }
  std::string message(int verdict) const override { return ::X509_verify_cert_error_string(verdict); }
};

const char* syscallOf(net::FailStage stage) {
  switch (stage) {
    case net::FailStage::Open:
      return "connect";
    case net::FailStage::Send:
      return "write";
    default:
      return "read";
  }
}

// The errno name of a system error ("ECONNREFUSED"), empty for other kinds.
std::string errnoName(const boost::system::error_code& ec) {
  // An errno name fits only these two categories; a value from another one, such as a TLS error,
  // could match an errno by chance.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return {};
  }
  // A GNU C library extension that returns null for a number it does not know.
  const char* name = ::strerrorname_np(ec.value());
  return name ? name : "";
}

}  // namespace

const boost::system::error_category& certificateCategory() {
  // Categories without an id are compared by address, so there must be exactly one instance; a
  // function-local static is also initialised safely under threads.
  static const CertificateCategory category;
  return category;
}

bool isCertificateFailure(const BasicError& error) { return error.cause.category() == certificateCategory(); }

nlohmann::ordered_json BasicError::toJson() const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  // Empty parts are left out of the record and not written as empty strings; the derived toJson()
  // keeps to this as well.
  if (!code_.empty()) j["code"] = code_;
  j["message"] = message();
  return j;
}

nlohmann::ordered_json ConnectionError::toJson() const {
  auto j = BasicError::toJson();
  if (!syscall_.empty()) j["syscall"] = syscall_;
  if (!address_.empty()) j["address"] = address_;
  if (!port_.empty()) j["port"] = port_;
  return j;
}

ConnectionError ConnectionError::from(const net::HttpFailure& failure, const net::StreamTarget& target) {
  ConnectionError error = describe(failure, target);
  error.answerStatus = static_cast<int>(failure.proxyStatus);
  // The verdict wins over failure.ec, because isCertificateFailure() looks only at the category of
  // the cause.
  error.cause = failure.certificateError != 0
                    ? boost::system::error_code(static_cast<int>(failure.certificateError), certificateCategory())
                    : failure.ec;
  return error;
}

ConnectionError ConnectionError::describe(const net::HttpFailure& failure, const net::StreamTarget& target) {
  namespace aerr = boost::asio::error;
  namespace herr = boost::beast::http;
  const auto& ec = failure.ec;
  const std::string hostPort = target.host + ":" + target.port;

  if (failure.certificateError != 0) {
    std::string code = certificateCode(failure.certificateError);
    std::string message = code == "ERR_TLS_CERT_ALTNAME_INVALID"
                              ? "Hostname/IP does not match certificate's altnames: Host: " + target.host +
                                    ". is not in the cert's altnames"
                              : ::X509_verify_cert_error_string(failure.certificateError);
    return ConnectionError(message, code);
  }
  // The route (a proxy) said in words what went wrong; its code still tells
  // the kind of failure.
  if (!failure.detail.empty()) {
    // The code is sought in turn as an errno name, a proxy error and a failed lookup, with
    // ECONNRESET as the last resort. A refused connection to a proxy thus keeps ECONNREFUSED while
    // the message stays in the route's words.
    std::string code = errnoName(ec);
    if (code.empty() && ec.category() == net::proxyCategory()) {
      code = ec == net::ProxyErrc::invalidTarget ? "ERR_INVALID_HOST" : "ERR_PROXY_TUNNEL";
    }
    if (code.empty() && (ec == aerr::host_not_found || ec == aerr::host_not_found_try_again)) code = "ENOTFOUND";
    if (code.empty()) code = "ECONNRESET";
    return ConnectionError(failure.detail, code, "connect");
  }
  if (ec == aerr::host_not_found || ec == aerr::host_not_found_try_again || ec == aerr::no_data) {
    std::string code = ec == aerr::host_not_found_try_again ? "EAI_AGAIN" : "ENOTFOUND";
    // For host db and port 443 the message reads "getaddrinfo ENOTFOUND db db:443".
    return ConnectionError("getaddrinfo " + code + " " + target.host + " " + hostPort, code, "getaddrinfo",
                           target.host);
  }
  // The peer closed before answering, or in the middle of the answer.
  if (ec == herr::error::end_of_stream || ec == aerr::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return ConnectionError(failure.stage == net::FailStage::ReceiveBody ? "aborted" : "socket hang up", "ECONNRESET");
  }
  if (ec == herr::error::partial_message) return ConnectionError("aborted", "ECONNRESET");
  if (ec == herr::error::header_limit) return ConnectionError("Parse Error", "HPE_HEADER_OVERFLOW");
  // Any one Beast HTTP error serves to obtain the category. This test catches the parse errors
  // that are left, so those with their own code must be handled above it.
  if (ec.category() == herr::make_error_code(herr::error::bad_version).category()) {
    return ConnectionError("Parse Error", "HPE_INVALID_CONSTANT");
  }
  std::string name = errnoName(ec);
  const std::string syscall = syscallOf(failure.stage);
  if (!name.empty()) {
    // Only a failure while opening names the peer: "connect ECONNREFUSED db:80", as against a
    // plain "read ECONNRESET" later on.
    bool connecting = failure.stage == net::FailStage::Open;
    return ConnectionError(syscall + " " + name + (connecting ? " " + hostPort : ""), name, syscall,
                           connecting ? target.host : "", connecting ? target.port : "");
  }
  // TLS library errors have no errno name, so they get past the branch above and are given EPROTO
  // here.
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    return ConnectionError(ec.message(), "EPROTO", syscall);
  }
  return ConnectionError(ec.message(), "ECONNRESET", syscall);
}

}  // namespace qv
