/*
 * Delivers a JSON message to a path and checks the outcome for what is found there. A pipe with a
 * reader receives the text, a pipe without one has it read back and logged after a delay, a free
 * path becomes a private file, and a symbolic link is refused with an error line. Each test has
 * its own temporary folder and a TestContext, which records log lines and owns the loop that the
 * delayed step runs on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/TempFiles.hpp"
#include "TestContext.hpp"
#include "logging/AppInstaller.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::TestContext;

// The quotes inside the message have to arrive escaped, or the text would not be valid JSON.
const std::string MESSAGE = R"({"message":"Key is \"bad\"","type":"Error"})";

TEST(InstallerMessage, WrittenToAReadingPipe) {
  TempDir dir("qv-installer");
  const std::string pipe = dir.path + "/qvpipe.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, which only comes later on this same
  // thread.
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  TestContext t;
  sendResponseToAppInstaller(t.ctx, "Key is \"bad\"", "Error", {pipe});
  char buf[256];
  ssize_t n = ::read(reader, buf, sizeof(buf));
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), MESSAGE);
}

TEST(InstallerMessage, PipeWithoutReaderIsReadBackInTime) {
  TempDir dir("qv-installer");
  const std::string pipe = dir.path + "/qvpipe.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  TestContext t;
  t.cmd.commandConfigs.verboseLogging = true;
  // The short delay keeps the test quick; the read-back waits on the loop, so nothing is logged
  // until it runs.
  sendResponseToAppInstaller(t.ctx, "Key is \"bad\"", "Error", {pipe, std::chrono::milliseconds(50)});
  t.io.run();  // ends once the message has been read back
  EXPECT_EQ(t.texts(), std::vector<std::string>{MESSAGE});
}

TEST(InstallerMessage, FileWhereNothingIsAndNoFollowingOfLinks) {
  TempDir dir("qv-installer");
  TestContext t;
  t.cmd.commandConfigs.debugLogging = true;

  const std::string fresh = dir.path + "/qvpipe.pipe";
  sendResponseToAppInstaller(t.ctx, "Key is \"bad\"", "Error", {fresh});
  EXPECT_EQ(readFile(fresh), MESSAGE);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later message replaces it.
  sendResponseToAppInstaller(t.ctx, "ok", "Success", {fresh});
  // This text is shorter than the first one, so leftover bytes would show if the file were not
  // truncated.
  EXPECT_EQ(readFile(fresh), R"({"message":"ok","type":"Success"})");
  EXPECT_TRUE(t.lines.empty());

  const std::string victim = dir.path + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path + "/link.pipe");
  sendResponseToAppInstaller(t.ctx, "x", "Error", {dir.path + "/link.pipe"});
  EXPECT_EQ(readFile(victim), "keep");
  ASSERT_EQ(t.lines.size(), 1u);
  // Only the start of the line is compared; the detail after it is left open.
  EXPECT_EQ(t.lines[0].second.rfind("Error While Establishing Connection to pipe !! : ", 0), 0u) << t.lines[0].second;
}

}  // namespace
}  // namespace qv
