#pragma once
// TLS for the client side of every outgoing connection of the process
// (service requests, events, repeaters): peer certificates are always
// verified, against the system's trusted roots plus the certificates of the
// file that NODE_EXTRA_CA_CERTS names, and the peer's name is always checked.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

namespace qv::net {

// What an extra CA file gives: its PEM text, or a warning saying why it is
// ignored ("Warning: Ignoring extra certs from `<file>`, load failed: <reason>").
struct ExtraCaFile {
  std::string pem;
  std::optional<std::string> warning;
};
ExtraCaFile readExtraCaFile(const std::string& path);

// The PEM text of the NODE_EXTRA_CA_CERTS file. The variable and the file are
// read at the first call only, so every connection of the process trusts the
// same set; a file that cannot be loaded is reported once on standard error
// and ignored.
const std::string& extraCaCertificates();

// A client context that verifies peers against the system's roots plus
// `extraCaPem` (any number of PEM certificates; empty text adds nothing).
// Names are checked per connection (prepareTlsClient).
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::string& extraCaPem);

// The same with the process's extra certificates.
inline std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext() {
  return makeTlsClientContext(extraCaCertificates());
}

// Where a client takes the process's TLS settings from: one context, built
// at first use (loading the trusted roots takes a while) and kept for the
// process's life. Connections that outlive a call keep it alive through the
// shared form.
class TlsClientSettings {
 public:
  virtual const std::shared_ptr<boost::asio::ssl::context>& sharedTlsContext() = 0;
  boost::asio::ssl::context& tlsContext() { return *sharedTlsContext(); }

 protected:
  ~TlsClientSettings() = default;
};

// Prepares one connection to `host`: server name indication for names, and
// verification of the certificate against the name or IP address.
boost::system::error_code prepareTlsClient(SSL* ssl, const std::string& host);

// A readable reason for a failed TLS handshake ("self-signed certificate",
// "hostname mismatch", ...), or the error's own message.
std::string describeTlsError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace qv::net
