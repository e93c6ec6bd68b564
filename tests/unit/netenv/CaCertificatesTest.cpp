// Splitting PEM bundles into single certificates.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestContext.hpp"
#include "netenv/CaCertificates.hpp"

namespace qv {
namespace {

// A has two body lines and B only one, so a swapped or merged result shows up. Neither ends in a
// line break, because a split certificate ends right at its END marker.
const std::string A = "-----BEGIN CERTIFICATE-----\nAAAA\nAAAA\n-----END CERTIFICATE-----";
const std::string B = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";

TEST(SplitCa, Bundles) {
  struct {
    std::string text;
    std::vector<std::string> certificates;
  } cases[] = {
      {A, {A}},
      {"\n\n" + A + "\n\n" + B + "\n", {A, B}},
      // Windows line ends and blank lines inside a certificate.
      {"-----BEGIN CERTIFICATE-----\r\nBBBB\r\n\r\n-----END CERTIFICATE-----\r\n", {B}},
      // Text before a certificate stays with it; a trailing fragment is dropped.
      {"# Root CA\n" + A + "\n-----BEGIN CERTIFICATE-----\nCCC", {"# Root CA\n" + A}},
  };
  for (const auto& c : cases) {
    test::TestContext t;
    EXPECT_EQ(splitCa(c.text, t.log), c.certificates) << c.text;
  }
}

TEST(SplitCa, MissingEmptyAndUnmarkedTexts) {
  test::TestContext t;
  t.log.debugLogging = true;
  EXPECT_TRUE(splitCa(std::nullopt, t.log).empty());
  EXPECT_TRUE(splitCa(std::string(" \n\t "), t.log).empty());
  // The whole log is compared: the missing text gives the first message, the text of nothing but
  // white space the second, and neither call throws.
  EXPECT_EQ(t.joined(), "1:Could not collect the certificate chain info\n1:Certificate chain is empty\n");
  // The second text has a BEGIN marker but no END. With no complete certificate in it the call
  // throws, while the same kind of fragment behind a complete one is dropped.
  for (const char* text : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    try {
      splitCa(std::string(text), t.log);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "File does not contain 'BEGIN CERTIFICATE' or 'END CERTIFICATE'");
    }
  }
}

TEST(SplitCa, ReadsTheBundlesThatExist) {
  auto path = std::filesystem::temp_directory_path() / ("qv-ca-" + std::to_string(::getpid()) + ".pem");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << A << "\n" << B << "\n";
  test::TestContext t;
  // The path that does not exist comes first, to show that it is skipped and does not end the
  // search.
  auto all = readSystemCaBundles(t.ctx, {"/nonexistent/bundle.crt", path.string()});
  std::filesystem::remove(path);
  EXPECT_EQ(all, (std::vector<std::string>{A, B}));
}

}  // namespace
}  // namespace qv
