#pragma once
// A PAC file uploaded through the dashboard as a data URL
// ("data:" type ";" encoding "," data): decoded as Base64 into 7-bit text
// and kept as "pacfile.pac" in the folder ".quorvane" of the home directory.

#include <optional>
#include <string>
#include <vector>

namespace qv::dashboard {

struct PacUpload {
  // The decoded file.
  std::string text;
  // The written file; nothing when the upload could not be kept.
  std::optional<std::string> path;
  // Error names ("pac-file-base64-decode-fail", "pac-file-failed-to-persist").
  std::vector<std::string> errors;
  // What the failure was, for the log.
  std::string failure;
  // The encoding label and the media type, as the data URL gave them.
  std::string prefix;
  std::string mimeType;
};

inline constexpr const char* PAC_UPLOAD_FOLDER = ".quorvane";
inline constexpr const char* PAC_UPLOAD_FILE = "pacfile.pac";

// Thrown for a text without ";", which cannot be split into its parts.
struct PacUploadUnreadable : std::exception {
  const char* what() const noexcept override { return "The PAC file's data URL has no \";\""; }
};

// Decodes the upload into `text`, or names why it cannot be (`errors`).
PacUpload decodePacFile(const std::string& dataUrl);
// Writes a decoded upload into `homeDir`/.quorvane (created, for its owner
// only, where it is new) and sets `path`, or `errors`. The file is replaced
// in one step through a temporary file beside it, so a link planted in its
// place is never followed.
void keepPacFile(PacUpload& upload, const std::string& homeDir);
// Where an upload is kept.
std::string keptPacFilePath(const std::string& homeDir);
// Both.
PacUpload decodePacFileData(const std::string& dataUrl, const std::string& homeDir);

// The user's home directory ($HOME, else the password database's entry).
std::string homeDirectory();

}  // namespace qv::dashboard
