#pragma once
// TLS for the servers of the process: an identity (certificate chain and
// private key) loaded from PEM files.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace qv::net {

struct TlsServerIdentity {
  // The context, or nothing with `why` saying what could not be loaded.
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string why;
};

// A server context presenting the chain of `certificateChainFile` (the
// server's certificate first) with the unencrypted private key of `keyFile`
// (PKCS#8 or the key type's own PEM form); TLS 1.2 and later.
TlsServerIdentity loadTlsServerIdentity(const std::string& certificateChainFile, const std::string& keyFile);

}  // namespace qv::net
