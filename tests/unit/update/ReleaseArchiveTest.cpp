// The release archive reader: the first entry with its mode, the signature
// entry, and archives that are not, or not wholly, what they claim.

#include <gtest/gtest.h>

#include "ZipFixture.hpp"
#include "update/ReleaseArchive.hpp"
#include "update/UpdateErrors.hpp"

namespace qv {
namespace {

using test::makeZip;
using test::ZipEntry;

constexpr std::uint64_t LIMIT = 1 << 20;

std::string program(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

TEST(ReleaseArchive, TakesTheFirstEntryItsModeAndTheSignature) {
  const std::string exe = program(300000);
  const std::string sig(64, 's');
  for (bool compress : {true, false}) {
    // Whatever the first entry is called, it is the executable; its name
    // (here one that climbs out of any folder) is never used.
    const auto zip = makeZip({{"../../../tmp/escape", exe, 0750, compress},
                              {"README", "read me", 0644, compress},
                              {RELEASE_SIGNATURE_ENTRY, sig, 0644, compress}});
    ReleaseArchive archive;
    ASSERT_FALSE(readReleaseArchive(zip, LIMIT, archive)) << compress;
    EXPECT_EQ(archive.executable, exe);
    EXPECT_EQ(archive.mode, 0750u);
    EXPECT_EQ(archive.signature, sig);
  }

  // Made elsewhere than on Unix: no mode of its own. Without a signature
  // entry, none is reported; a signature entry that comes first is the
  // executable, not a signature.
  ReleaseArchive archive;
  ASSERT_FALSE(readReleaseArchive(makeZip({{"QuorvaneLocal", exe, std::nullopt}}), LIMIT, archive));
  EXPECT_EQ(archive.mode, std::nullopt);
  EXPECT_EQ(archive.signature, std::nullopt);
  ASSERT_FALSE(readReleaseArchive(makeZip({{RELEASE_SIGNATURE_ENTRY, sig}}), LIMIT, archive));
  EXPECT_EQ(archive.executable, sig);
  EXPECT_EQ(archive.signature, std::nullopt);
}

TEST(ReleaseArchive, RefusesWhatIsNotAWholeArchive) {
  const std::string exe = program(200000);
  const auto stored = makeZip({{"QuorvaneLocal", exe, 0755, false}, {RELEASE_SIGNATURE_ENTRY, std::string(64, 's')}});
  const auto deflated = makeZip({{"QuorvaneLocal", exe, 0755, true}});
  // Announces a first entry smaller than it is, in both of its headers.
  auto understate = [](std::string zip) {
    const uint32_t size = test::readLe32(zip, 22);
    test::writeLe32(zip, 22, size - 1000);
    test::writeLe32(zip, test::centralDirectory(zip) + 24, size - 1000);
    return zip;
  };
  struct Case {
    const char* name;
    std::string body;
    UpdateError expected;
    std::uint64_t limit = LIMIT;
  };
  std::string flipped = stored;
  flipped[5000] = static_cast<char>(flipped[5000] ^ 0x40);
  std::string encrypted = stored;
  encrypted[6] = static_cast<char>(encrypted[6] | 1);
  const size_t central = test::centralDirectory(encrypted);
  encrypted[central + 8] = static_cast<char>(encrypted[central + 8] | 1);
  const Case cases[] = {
      {"an empty body", "", UpdateError::noArchive},
      {"an error page", "<html><body>404 Not Found</body></html>", UpdateError::noArchive},
      {"an archive cut before its end record", stored.substr(0, stored.size() - 10), UpdateError::noArchive},
      {"an archive with a piece cut out", stored.substr(0, 1000) + stored.substr(9000), UpdateError::damagedArchive},
      {"an archive without entries", std::string("PK\x05\x06", 4) + std::string(18, '\0'), UpdateError::noEntry},
      {"a changed byte in the entry", flipped, UpdateError::damagedArchive},
      {"a stored entry larger than announced", understate(stored), UpdateError::damagedArchive},
      {"a compressed entry larger than announced", understate(deflated), UpdateError::damagedArchive},
      {"an encrypted entry", encrypted, UpdateError::encryptedEntry},
      {"an entry over the limit", deflated, UpdateError::tooLarge, exe.size() - 1},
      {"a signature entry that is no signature",
       makeZip({{"QuorvaneLocal", exe}, {RELEASE_SIGNATURE_ENTRY, std::string(4096, 's')}}), UpdateError::badSignature},
  };
  for (const auto& c : cases) {
    ReleaseArchive archive;
    EXPECT_EQ(readReleaseArchive(c.body, c.limit, archive), make_error_code(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace qv
