/*
 * Builds the TLS context of a server from a certificate chain and a private key, both read from
 * files. The steps run in order and stop at the first failure, leaving a reason in words instead
 * of a context. OpenSSL's per-thread error queue supplies the details.
 */
#include "net/TlsServer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qv::net {

namespace {

// The last OpenSSL error in words, or `fallback` when there is none.
std::string lastTlsError(const std::string& fallback) {
  unsigned long code = 0;
  // Empties the queue and keeps the newest entry, so nothing is left to be mistaken for a later
  // failure.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  char text[256];
  ERR_error_string_n(last, text, sizeof(text));
  return text;
}

}  // namespace

TlsServerIdentity loadTlsServerIdentity(const std::string& certificateChainFile, const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  TlsServerIdentity identity;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  // Errors left by earlier calls on this thread would otherwise show up in the reasons below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certificateChainFile.c_str()) != 1) {
    identity.why = "cannot load the certificate chain " + certificateChainFile + ": " + lastTlsError("no certificate");
    return identity;
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    identity.why = "cannot load the private key " + keyFile + ": " + lastTlsError("no key");
    return identity;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    identity.why = "the private key " + keyFile + " does not belong to the certificate " + certificateChainFile;
    ERR_clear_error();
    return identity;
  }
  // Reached only when all three checks passed.
  identity.context = std::move(ctx);
  return identity;
}

}  // namespace qv::net
