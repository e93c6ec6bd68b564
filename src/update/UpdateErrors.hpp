#pragma once
// How a self-update can fail, as error codes, and which explanation the user
// is given for each.

#include <boost/system/error_code.hpp>
#include <string>
#include <type_traits>

namespace qv {

enum class UpdateError {
  // The download did not complete: it ran past its time-out, or the answer
  // ended before all of its body had arrived.
  downloadFailed = 1,
  // The body holds no ZIP end-of-central-directory record (an error page,
  // say).
  noArchive,
  // A ZIP archive without any entry.
  noEntry,
  // A ZIP archive whose structure or data does not hold together
  // (truncated, inconsistent sizes, a failed checksum, an unknown method).
  damagedArchive,
  // The first entry is encrypted.
  encryptedEntry,
  // The download or its first entry is larger than any release can be.
  tooLarge,
  // The archive carries no signature of its first entry.
  noSignature,
  // The signature does not verify with the release key, or is not a
  // signature at all.
  badSignature,
  // The configured release key is not an Ed25519 public key.
  badReleaseKey,
};

const boost::system::error_category& updateCategory();
boost::system::error_code make_error_code(UpdateError e);

// The three explanations a failed update can give.
enum class UpdateFailureKind {
  SlowConnection,   // the download did not complete
  BadRequest,       // what arrived is no archive, or not one the release key signed
  WritePermission,  // anything else: the folder, the write, the network, the archive's insides
};

UpdateFailureKind classifyUpdateFailure(const boost::system::error_code& ec);

// A short name of an error for the failure record ("EACCES"-like names are
// not portable, so the category and value are given).
std::string updateErrorCodeName(const boost::system::error_code& ec);

}  // namespace qv

template <>
struct boost::system::is_error_code_enum<qv::UpdateError> : std::true_type {};
