/*
 * Gives the update's own failures a Boost error category, so they travel in the same error_code as
 * system errors. The two functions at the end turn either sort into what is reported: a failure
 * kind and a short code name.
 */
#include "update/UpdateErrors.hpp"

namespace qv {

namespace {

class UpdateCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "update"; }
  std::string message(int value) const override {
    // There is no default case, so compilers can warn about an enumerator without a text; other
    // integers reach the fallback below.
    switch (static_cast<UpdateError>(value)) {
      case UpdateError::downloadFailed:
        return "Not able to download";
      case UpdateError::noArchive:
        return "The download is no ZIP archive";
      case UpdateError::noEntry:
        return "The archive holds no entry";
      case UpdateError::damagedArchive:
        return "The archive is damaged";
      case UpdateError::encryptedEntry:
        return "The archive's entry is encrypted";
      case UpdateError::tooLarge:
        return "The release is larger than allowed";
      case UpdateError::noSignature:
        return "The release is not signed";
      case UpdateError::badSignature:
        return "The release's signature does not verify";
      case UpdateError::badReleaseKey:
        return "The release key is not an Ed25519 public key";
    }
    return "Unknown update error";
  }
};

}  // namespace

// Boost normally compares categories by address, so all codes must refer to this single instance.
const boost::system::error_category& updateCategory() {
  static const UpdateCategory category;
  return category;
}

boost::system::error_code make_error_code(UpdateError e) { return {static_cast<int>(e), updateCategory()}; }

UpdateFailureKind classifyUpdateFailure(const boost::system::error_code& ec) {
  // Comparison covers category and value, so a system error with the same number does not match.
  if (ec == UpdateError::downloadFailed) return UpdateFailureKind::SlowConnection;
  // Nothing that fails to prove itself a signed release is installed; the
  // user is told the request went wrong, as for an error page.
  if (ec == UpdateError::noArchive || ec == UpdateError::noSignature || ec == UpdateError::badSignature ||
      ec == UpdateError::badReleaseKey)
    return UpdateFailureKind::BadRequest;
  // System errors from staging, such as EACCES, end up here, as do the remaining update errors,
  // damagedArchive among them.
  return UpdateFailureKind::WritePermission;
}

// Other codes become category and number: EACCES on Linux gives "system:13".
std::string updateErrorCodeName(const boost::system::error_code& ec) {
  if (ec == UpdateError::downloadFailed) return "downloadFailed";
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

}  // namespace qv
