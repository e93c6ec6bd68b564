// Putting a new executable in place: in one step, with its mode, and never
// leaving the path without a whole executable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/TempFiles.hpp"
#include "update/StagedExecutable.hpp"

namespace qv {
namespace {

// Sorted because directory iteration has no set order. Comparing the whole list also catches a
// staged file left behind.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masks off the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777u;
}

class StagedExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = dir.path + "/QuorvaneLocal";
    std::ofstream(target) << "old executable";
    ::chmod(target.c_str(), 0755);
  }
  test::TempDir dir{"qv-staged"};
  std::string target;
};

TEST_F(StagedExecutableTest, ReplacesTheExecutableInOneStep) {
  // A running program keeps the file it was started from.
  const int running = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  StagedExecutable staged;
  ASSERT_FALSE(StagedExecutable::create(target, staged));
  // The staged file sits beside the target, since a rename is a single step only within one file
  // system.
  EXPECT_EQ(staged.path().rfind(target + ".update-", 0), 0u);
  ASSERT_FALSE(staged.write("new executable", 0750));
  EXPECT_EQ(test::readFile(target), "old executable") << "nothing changes before the rename";
  ASSERT_FALSE(staged.install());

  EXPECT_EQ(test::readFile(target), "new executable");
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_EQ(folderEntries(dir.path), std::vector<std::string>{"QuorvaneLocal"});
  char buf[32] = {};
  // The descriptor opened earlier still reads the 14 old bytes, which shows that install swapped
  // the folder entry and did not write into the old file. The zeroed buffer ends the string for
  // the comparison.
  EXPECT_EQ(::pread(running, buf, sizeof(buf), 0), 14);
  EXPECT_STREQ(buf, "old executable");
  ::close(running);
}

TEST_F(StagedExecutableTest, WithoutAModeTakesANewFilesDefault) {
  // The umask belongs to the whole process, so it is put back afterwards. A new file's 0666
  // without 027 gives 0640; the old file's 0755 is not carried over.
  const mode_t old = ::umask(027);
  StagedExecutable staged;
  ASSERT_FALSE(StagedExecutable::create(target, staged));
  ASSERT_FALSE(staged.write("new executable", std::nullopt));
  ASSERT_FALSE(staged.install());
  ::umask(old);
  EXPECT_EQ(modeOf(target), 0640u);
}

TEST_F(StagedExecutableTest, AnUnfinishedRunLeavesTheOldExecutable) {
  {
    // Leaving the scope after write, without install, must remove the staged file.
    StagedExecutable staged;
    ASSERT_FALSE(StagedExecutable::create(target, staged));
    ASSERT_FALSE(staged.write("new executable", 0755));
  }
  {
    StagedExecutable staged;
    ASSERT_FALSE(StagedExecutable::create(target, staged));
    // The file's ownership moves along, so discard on the new owner has to clean up and the
    // emptied one must do no harm when destroyed.
    StagedExecutable moved = std::move(staged);
    moved.discard();
    EXPECT_TRUE(moved.install()) << "nothing to install";
  }
  EXPECT_EQ(test::readFile(target), "old executable");
  EXPECT_EQ(folderEntries(dir.path), std::vector<std::string>{"QuorvaneLocal"});

  // create itself reports the missing folder, before anything is written.
  StagedExecutable nowhere;
  EXPECT_EQ(StagedExecutable::create(dir.path + "/missing/QuorvaneLocal", nowhere),
            boost::system::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qv
