/*
 * Builds the context for outgoing HTTPS from the system's CA bundle plus one extra PEM text, which
 * is read once from a file named in the environment and then cached.
 */
#include "net/HttpsTrust.hpp"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::net {

namespace {

std::string readExtraCaFile() {
  const char* path = std::getenv("NODE_EXTRA_CA_CERTS");
  // Unset and empty mean the same: no extra certificates and no warning.
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file reads without error but holds no certificate, so it is warned about and ignored
  // as well.
  if (!in || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    std::string warning = std::string("Warning: Ignoring extra certs from `") + path +
                          "`, load failed: " + (in ? "no certificate found" : "cannot read the file") + "\n";
    [[maybe_unused]] auto n = ::write(2, warning.data(), warning.size());
    return {};
  }
  return text.str();
}

}  // namespace

const std::string& extraCaCertificates() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::string pem = readExtraCaFile();
  return pem;
}

boost::asio::ssl::context makeHttpsClientContext(const std::string& extraCaPem) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  if (!extraCaPem.empty()) {
    // Every certificate of the text is added; a damaged one stops the rest,
    // as it would when the runtime loads the file.
    boost::system::error_code ignored;
    ctx.add_certificate_authority(boost::asio::buffer(extraCaPem), ignored);
  }
  return ctx;
}

}  // namespace qv::net
