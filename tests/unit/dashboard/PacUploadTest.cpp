// The PAC file uploaded as a data URL: decoded to 7-bit text, kept in the
// owner-only folder ".quorvane" of the home directory, replaced in one step
// without following a link planted in its place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/TempFiles.hpp"
#include "dashboard/PacUpload.hpp"

namespace qv {
namespace {

// "function FindProxyForURL(u, h) { return 'DIRECT'; }" with one byte of
// the high half (0xC4) that the decoder brings back to 7 bits ('D').
const std::string PAC_BASE64 = "ZnVuY3Rpb24gRmluZFByb3h5Rm9yVVJMKHUsIGgpIHsgcmV0dXJuICfERElSRUNUJzsgfQ==";
const std::string PAC_TEXT = "function FindProxyForURL(u, h) { return 'DDIRECT'; }";

TEST(PacUpload, DecodesIntoAnOwnerOnlyFolder) {
  test::TempDir home{"qv-pac-home"};
  auto upload = dashboard::decodePacFileData("data:application/x-ns-proxy-autoconfig;base64," + PAC_BASE64, home.path);
  ASSERT_TRUE(upload.path) << upload.failure;
  EXPECT_EQ(*upload.path, home.path + "/.quorvane/pacfile.pac");
  EXPECT_EQ(test::readFile(*upload.path), PAC_TEXT);
  EXPECT_EQ(upload.prefix, "base64");
  EXPECT_EQ(upload.mimeType, "application/x-ns-proxy-autoconfig");
  struct stat st {};
  ASSERT_EQ(::stat((home.path + "/.quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The only file there is the PAC file: no temporary one is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path + "/.quorvane"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(PacUpload, ReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir home{"qv-pac-link"};
  const std::string victim = home.path + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  ::mkdir((home.path + "/.quorvane").c_str(), 0755);
  ASSERT_EQ(::symlink(victim.c_str(), (home.path + "/.quorvane/pacfile.pac").c_str()), 0);
  auto upload = dashboard::decodePacFileData("data:text/plain;base64," + PAC_BASE64, home.path);
  ASSERT_TRUE(upload.path);
  EXPECT_EQ(test::readFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(*upload.path));
  EXPECT_EQ(test::readFile(*upload.path), PAC_TEXT);
  // An existing folder keeps its own mode.
  struct stat st {};
  ::stat((home.path + "/.quorvane").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(PacUpload, Failures) {
  test::TempDir home{"qv-pac-fail"};
  const struct {
    std::string dataUrl;
    std::string home;
    std::string error;
  } cases[] = {
      {"data:text/plain;base64,@@@", home.path, "pac-file-base64-decode-fail"},
      {"data:text/plain;base64", home.path, "pac-file-base64-decode-fail"},
      {"data:text/plain;base64," + PAC_BASE64, "/proc/no-such/home", "pac-file-failed-to-persist"},
  };
  for (const auto& c : cases) {
    auto upload = dashboard::decodePacFileData(c.dataUrl, c.home);
    EXPECT_FALSE(upload.path) << c.dataUrl;
    EXPECT_EQ(upload.errors, std::vector<std::string>{c.error}) << c.dataUrl;
  }
  EXPECT_THROW(dashboard::decodePacFileData("data:text/plain,abc", home.path), dashboard::PacUploadUnreadable);
}

}  // namespace
}  // namespace qv
