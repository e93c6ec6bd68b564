#include "net/TlsClient.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/System.hpp"

namespace qv::net {

namespace ssl = boost::asio::ssl;

TlsClientOptions tlsClientOptionsFromEnv() {
  TlsClientOptions o;
  auto extra = platform::getEnv("NODE_EXTRA_CA_CERTS");
  if (extra && !extra->empty()) o.extraCaFile = *extra;
  return o;
}

TlsClientContext makeTlsClientContext(const TlsClientOptions& options) {
  TlsClientContext out;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (options.extraCaFile) {
    ctx->load_verify_file(*options.extraCaFile, ec);
    if (ec) out.warning = "Ignoring extra certs from `" + *options.extraCaFile + "`, load failed: " + ec.message();
  }
  out.context = std::move(ctx);
  return out;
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
