#include "net/TlsClient.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/System.hpp"

namespace qv::net {

namespace ssl = boost::asio::ssl;

namespace {

// Why a PEM text does not load as a list of certificates; nothing when every
// certificate in it reads.
std::optional<std::string> pemProblem(const std::string& pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return "no certificate found";
  ::ERR_clear_error();
  BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return "out of memory";
  while (X509* cert = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) ::X509_free(cert);
  ::BIO_free(bio);
  // Reading stops at the end of the text with "no start line"; anything else
  // is a damaged certificate.
  unsigned long err = ::ERR_peek_last_error();
  ::ERR_clear_error();
  if (err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) return std::nullopt;
  char text[256];
  ::ERR_error_string_n(err, text, sizeof text);
  return std::string(text);
}

}  // namespace

ExtraCaFile readExtraCaFile(const std::string& path) {
  ExtraCaFile out;
  auto warn = [&](const std::string& reason) {
    out.warning = "Warning: Ignoring extra certs from `" + path + "`, load failed: " + reason;
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    warn(errno != 0 ? std::strerror(errno) : "cannot read the file");
    return out;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    warn("cannot read the file");
    return out;
  }
  out.pem = text.str();
  // Certificates in front of a damaged one are still trusted, as when the
  // bundle is loaded into the store; the user hears of the damage.
  if (auto problem = pemProblem(out.pem)) {
    warn(*problem);
    if (out.pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) out.pem.clear();
  }
  return out;
}

const std::string& extraCaCertificates() {
  static const std::string pem = [] {
    auto path = platform::getEnv("NODE_EXTRA_CA_CERTS");
    if (!path || path->empty()) return std::string();
    ExtraCaFile file = readExtraCaFile(*path);
    if (file.warning) {
      std::string line = *file.warning + "\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    return std::move(file.pem);
  }();
  return pem;
}

std::shared_ptr<ssl::context> makeTlsClientContext(const std::string& extraCaPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ignored;
  ctx->set_default_verify_paths(ignored);
  // A damaged certificate stops the ones behind it; extraCaCertificates()
  // has already said so.
  if (!extraCaPem.empty()) ctx->add_certificate_authority(boost::asio::buffer(extraCaPem), ignored);
  return ctx;
}

boost::system::error_code prepareTlsClient(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // IP literals are checked against the certificate's IP addresses and
    // are never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return boost::asio::error::invalid_argument;
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return boost::asio::error::invalid_argument;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
  return {};
}

std::string describeTlsError(SSL* ssl, const boost::system::error_code& ec) {
  if (ssl != nullptr) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) return X509_verify_cert_error_string(result);
  }
  return ec.message();
}

}  // namespace qv::net
