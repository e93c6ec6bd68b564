// The extra CA file: what is trusted from it and what the user is warned of.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/TestHttpServer.hpp"
#include "net/TlsClient.hpp"

namespace qv::net {
namespace {

TEST(ExtraCaFile, TrustsWhatLoadsAndWarnsOfTheRest) {
  const auto& certs = test::testCertificates();
  const std::string ca = test::readText(certs.caPem);
  const std::string dir = certs.dir + "/extra";
  std::filesystem::create_directories(dir);
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string path;
    std::string pem;     // what is trusted
    const char* reason;  // after "load failed: "; null for no warning
  } cases[] = {
      {"a bundle", file("ok.pem", ca + ca), ca + ca, nullptr},
      {"a missing file", dir + "/missing.pem", "", "No such file or directory"},
      {"a file without certificates", file("none.pem", "hello\n"), "", "no certificate found"},
      // The good certificate in front of the damaged one still counts.
      {"a damaged certificate", file("damaged.pem", ca + damaged), ca + damaged, "error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraCaFile got = readExtraCaFile(c.path);
    EXPECT_EQ(got.pem, c.pem);
    if (!c.reason) {
      EXPECT_FALSE(got.warning) << *got.warning;
      continue;
    }
    ASSERT_TRUE(got.warning);
    const std::string prefix = "Warning: Ignoring extra certs from `" + c.path + "`, load failed: ";
    EXPECT_EQ(got.warning->rfind(prefix, 0), 0u) << *got.warning;
    EXPECT_NE(got.warning->find(c.reason, prefix.size()), std::string::npos) << *got.warning;
  }
}

}  // namespace
}  // namespace qv::net
