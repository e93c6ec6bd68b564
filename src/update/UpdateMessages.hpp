#pragma once
// What the self-update prints, in the order it prints it.

namespace qv::UpdateMessages {

// The line of 46 "-" that frames the update's output.
inline constexpr const char* FRAME = "----------------------------------------------";
inline constexpr const char* UPDATING = "Updating QuorvaneLocal...";
inline constexpr const char* UPDATED_TO = "Updated to ";
// When the process has no supervisor to restart it (a daemon child, say).
inline constexpr const char* NEXT_START = "The new version will run from the next start of QuorvaneLocal.";

inline constexpr const char* NOTE_BEFORE_VERSION = "Note: A new version of QuorvaneLocal v";
inline constexpr const char* NOTE_AFTER_VERSION = ", is available, but the auto-upgrade failed";
inline constexpr const char* DUE_TO_SLOW_CONNECTION = "due to a slow connection.";
inline constexpr const char* DUE_TO_BAD_REQUEST = "due to a bad request.";
inline constexpr const char* PLEASE_DOWNLOAD = "Please download the latest version of QuorvaneLocal from ";
inline constexpr const char* DUE_TO_WRITE_PERMISSION = "due to lack of write permission for ";
inline constexpr const char* DOWNLOAD_BINARY = "Download the latest binary of QuorvaneLocal from ";
inline constexpr const char* OVERWRITE_BINARY =
    "and overwrite existing binary, ensuring you have administrative privileges.";
inline constexpr const char* CONTINUING = "Continuing with existing version v";

// Log records shipped to the service.
inline constexpr const char* SUCCESS_RECORD = "Successfully updated QuorvaneLocal";
inline constexpr const char* SUCCESS_KIND = "zazavaRezivu-UpdateSuccess";
inline constexpr const char* FAILURE_RECORD = "Error updating QuorvaneLocal: ";
inline constexpr const char* FAILURE_KIND = "zazavaRezivu-UpdateFailure";
inline constexpr const char* RECORD_TYPE = "analytics_log";

// Where users download a release themselves, on the public web site.
inline constexpr const char* DOWNLOAD_PAGE_PATH = "/local-testing/gantrel#command-line";

}  // namespace qv::UpdateMessages
