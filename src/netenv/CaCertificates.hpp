#pragma once
// Extra certificate authorities: splitting PEM bundles into single
// certificates and reading the system's bundles.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Context;
struct Settings;
class QvLogger;

// The system bundles read on Linux, those that exist.
inline const std::vector<std::string> SYSTEM_CA_BUNDLE_PATHS{
    "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt", "/usr/local/etc/openssl/cert.pem"};

// The single PEM certificates of a text. Nothing for a missing or empty text
// (with a debug line); throws std::runtime_error for a text without PEM markers.
std::vector<std::string> splitCa(const std::optional<std::string>& text, QvLogger& log);

// Every certificate of the bundles that exist among `paths`.
std::vector<std::string> readSystemCaBundles(Context& ctx,
                                             const std::vector<std::string>& paths = SYSTEM_CA_BUNDLE_PATHS);

// What the user is told then. An intercepting proxy is the usual cause;
// `withAdvice` adds the lines on whom to ask and on the CA flags.
std::string certificateFailureMessage(const Settings& settings, bool withAdvice);

}  // namespace qv
