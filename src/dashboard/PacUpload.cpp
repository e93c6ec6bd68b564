/*
 * Turns an uploaded data URL into 7-bit text and stores it under the home directory. Decoding
 * comes first and touches no disk; storing follows only when decoding left `errors` empty. Both
 * steps report through the same PacUpload, so `errors` tells whether `path` can be expected. A
 * text without a semicolon throws instead.
 */
#include "dashboard/PacUpload.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dashboard/ConfigurePeers.hpp"
#include "netenv/TextCodec.hpp"
#include "platform/System.hpp"

namespace qv::dashboard {

namespace {

// The folder with its missing parents; a new one is for its owner only.
bool makeUploadFolder(const std::string& folder, std::string& failure) {
  // Starting at 1 skips the root slash: "/home/u/.quorvane" makes "/home", "/home/u", then the
  // whole path, where `at` is npos.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      failure = "mkdir " + part + ": " + std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) break;
  }
  // EEXIST also comes back for a plain file of that name, so the last part is checked to be a
  // folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    failure = folder + " is not a folder";
    return false;
  }
  return true;
}

bool writeReplacing(const std::string& folder, const std::string& text, std::string& failure) {
  const std::string target = folder + "/" + PAC_UPLOAD_FILE;
  // The temporary file sits in the target's folder because rename replaces in one step only within
  // one file system. mkstemp fills in the X's in place, so `temp` then holds the real name.
  std::string temp = folder + "/." + PAC_UPLOAD_FILE + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    failure = "open " + temp + ": " + std::strerror(errno);
    return false;
  }
  // Flushed before the rename, so the final name does not come to stand for unwritten data after a
  // crash.
  const bool written = platform::writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved here because close may overwrite errno.
  const int writeErrno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    failure = "write " + target + ": " + std::strerror(written ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

PacUpload decodePacFile(const std::string& dataUrl) {
  PacUpload upload;
  const auto semicolon = dataUrl.find(';');
  if (semicolon == std::string::npos) throw PacUploadUnreadable();
  const std::string head = dataUrl.substr(0, semicolon);
  // "data:text/plain;base64,QUI=" gives the type "text/plain", the prefix "base64" and the text
  // "AB".
  upload.mimeType = head.rfind("data:", 0) == 0 ? head.substr(5) : head;
  const std::string rest = dataUrl.substr(semicolon + 1);
  const auto comma = rest.find(',');
  upload.prefix = rest.substr(0, comma);

  std::optional<netenv::Bytes> bytes;
  // Without a comma `bytes` stays empty and ends in the same error as bad Base64.
  if (comma != std::string::npos) bytes = netenv::base64Decode(rest.substr(comma + 1));
  if (!bytes) {
    upload.failure = "The PAC file's data is not Base64";
    upload.errors = {"pac-file-base64-decode-fail"};
    return upload;
  }
  upload.text.assign(bytes->size(), '\0');
  // Clearing the top bit turns 0xE9 into 0x69, "i".
  for (size_t i = 0; i < bytes->size(); ++i) upload.text[i] = static_cast<char>((*bytes)[i] & 0x7F);
  return upload;
}

std::string keptPacFilePath(const std::string& homeDir) {
  return homeDir + "/" + PAC_UPLOAD_FOLDER + "/" + PAC_UPLOAD_FILE;
}

void keepPacFile(PacUpload& upload, const std::string& homeDir) {
  const std::string folder = homeDir + "/" + PAC_UPLOAD_FOLDER;
  // An empty home is tested first; otherwise the folder would be made directly under the root.
  if (homeDir.empty() || !makeUploadFolder(folder, upload.failure) ||
      !writeReplacing(folder, upload.text, upload.failure)) {
    if (homeDir.empty()) upload.failure = "No home directory";
    upload.errors = {"pac-file-failed-to-persist"};
    return;
  }
  upload.path = keptPacFilePath(homeDir);
}

PacUpload decodePacFileData(const std::string& dataUrl, const std::string& homeDir) {
  PacUpload upload = decodePacFile(dataUrl);
  if (upload.errors.empty()) keepPacFile(upload, homeDir);
  return upload;
}

std::string homeDirectory() {
  // An empty HOME counts as unset.
  if (auto home = platform::getEnv("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

const HomeFolder& systemHomeFolder() {
  class SystemHome final : public HomeFolder {
   public:
    std::string homeDirectory() const override { return dashboard::homeDirectory(); }
  };
  static const SystemHome home;
  return home;
}

}  // namespace qv::dashboard
