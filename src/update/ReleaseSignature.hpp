#pragma once
// Whether a downloaded executable is a release the publisher signed.
//
// The publisher signs, with an Ed25519 key kept off the service, a short
// statement about the release:
//
//     QuorvaneLocal release
//     platform: <platform, e.g. linux-x64>
//     version: <the version the service announces>
//     mode: <four octal digits, or "default">
//     sha512: <SHA-512 of the executable, lower-case hex>
//
// (each line ended by a line feed). The client builds the same statement
// from what it expects and what it received, so a release for another
// platform or version, a changed mode or a single changed byte does not
// verify. The service host is a setting the user can change: a digest that
// the service itself publishes would prove nothing, the signature does.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct ReleaseStatement {
  std::string platform;
  std::string version;
  std::optional<unsigned> mode;  // none: not made on a Unix system
};

// The text that is signed for `executable`.
std::string releaseStatementText(const ReleaseStatement& statement, std::string_view executable);

// Checks `signature` (the 64 raw bytes of an Ed25519 signature) of the
// statement for `executable` against the PEM public key. Fails with
// UpdateError::noSignature, badSignature or badReleaseKey.
boost::system::error_code verifyReleaseSignature(std::string_view publicKeyPem, const ReleaseStatement& statement,
                                                 std::string_view executable,
                                                 const std::optional<std::string>& signature);

}  // namespace qv
