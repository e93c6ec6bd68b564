#pragma once
// The release archive the service offers: a ZIP archive whose first entry is
// the new executable and whose entry RELEASE_SIGNATURE_ENTRY holds the
// Ed25519 signature of it (see ReleaseSignature). Entry names are only
// compared, never used as paths.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr const char* RELEASE_SIGNATURE_ENTRY = "QuorvaneLocal.sig";

struct ReleaseArchive {
  // The first entry's uncompressed bytes.
  std::string executable;
  // Its Unix permission bits when the entry was made on a Unix system;
  // none otherwise (a new file's default mode applies).
  std::optional<unsigned> mode;
  // The signature entry's bytes, when there is one (and it is not the first).
  std::optional<std::string> signature;
};

// Reads the archive in `zip`. Fails with UpdateError::noArchive when no
// end-of-central-directory record can be found, noEntry for an empty
// archive, tooLarge when the first entry would exceed `maxEntryBytes`,
// encryptedEntry, or damagedArchive for anything that does not hold
// together.
boost::system::error_code readReleaseArchive(std::string_view zip, std::uint64_t maxEntryBytes, ReleaseArchive& out);

}  // namespace qv
