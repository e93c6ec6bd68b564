#pragma once
// Trust settings of the process's own HTTPS requests: the server's
// certificate is always verified, against the system's CA bundle plus the
// certificates of the file that NODE_EXTRA_CA_CERTS names.

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace qv::net {

// The PEM text of the NODE_EXTRA_CA_CERTS file. The variable and the file are
// read at the first call only, so every connection of the process trusts the
// same set; an unreadable file is reported once on standard error and ignored.
const std::string& extraCaCertificates();

// A client context that verifies peers against the system's CA bundle plus
// `extraCaPem` (any number of PEM certificates; text that holds none adds
// nothing). Host names are checked per connection (see HttpClient).
boost::asio::ssl::context makeHttpsClientContext(const std::string& extraCaPem);

// The same with the process's extra certificates.
inline boost::asio::ssl::context makeHttpsClientContext() { return makeHttpsClientContext(extraCaCertificates()); }

}  // namespace qv::net
