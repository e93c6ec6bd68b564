#pragma once
// TLS for the client side of every outgoing connection: peer certificates are
// always verified, against the system's trusted roots plus the extra CA file
// that NODE_EXTRA_CA_CERTS names, and the peer's name is always checked.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

namespace qv::net {

struct TlsClientOptions {
  // A PEM file of further trusted certificates, added to the system's.
  std::optional<std::string> extraCaFile;
};

// The options the environment gives (NODE_EXTRA_CA_CERTS).
TlsClientOptions tlsClientOptionsFromEnv();

struct TlsClientContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  // Set when the extra CA file could not be loaded; the context then trusts
  // the system's roots alone.
  std::optional<std::string> warning;
};

TlsClientContext makeTlsClientContext(const TlsClientOptions& options);

// Prepares one connection to `host`: server name indication for names, and
// verification of the certificate against the name or IP address.
boost::system::error_code prepareTlsClient(SSL* ssl, const std::string& host);

// A readable reason for a failed TLS handshake ("self-signed certificate",
// "Hostname mismatch", ...), or the error's own message.
std::string describeTlsError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace qv::net
