/*
 * Hands one JSON message to whatever lies at the pipe's path. An existing pipe or own regular file
 * gets the text through deliver, a missing path gets a new file, and a pipe without a reader is
 * tried again on a timer until the deadline, when the object reads the message back itself. Errors
 * end in a debug line through fail.
 */
#include "logging/AppInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "logging/QvLogger.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// With the default limit of 5000 ms, a pipe without a reader is tried about 50 times.
constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(100);

// Must be owned by a shared_ptr, because waitForReader calls shared_from_this. It keeps a
// reference to the Context, which has to outlive the wait.
class InstallerMessage : public std::enable_shared_from_this<InstallerMessage> {
 public:
  InstallerMessage(Context& ctx, const InstallerPipe& pipe, std::string text)
      : ctx_(ctx), path_(pipe.path), text_(std::move(text)), timer_(ctx.io), limit_(pipe.noReaderLimit) {}

  void start() {
    // Set once, so all retries share one limit.
    deadline_ = std::chrono::steady_clock::now() + limit_;
    attempt();
  }

 private:
  // With O_NONBLOCK, opening a pipe that has no reader fails at once with ENXIO instead of holding
  // up the loop.
  void attempt() {
    // Never through a link: the path lies in a folder every user can write to.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      deliver(fd);
      return;
    }
    if (errno == ENOENT) {
      createAndWrite();
    } else if (errno == ENXIO) {
      waitForReader();  // a pipe nobody reads yet
    } else {
      fail(std::strerror(errno));
    }
  }

  // Takes over the descriptor and closes it on success and failure alike. The type check uses the
  // open descriptor, not the path, so what was checked is what gets written.
  void deliver(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      fail(std::strerror(errno));
    } else if (S_ISFIFO(st.st_mode)) {
      if (!platform::writeAll(fd, text_)) fail(std::strerror(errno));
    } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      // A file left by an earlier message: it holds the latest one.
      if (::ftruncate(fd, 0) != 0 || !platform::writeAll(fd, text_)) fail(std::strerror(errno));
    } else {
      fail("not a pipe of this user");
    }
    ::close(fd);
  }

  void createAndWrite() {
    // O_EXCL makes this fail if something appeared at the path since attempt() found it missing.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      fail(std::strerror(errno));
      return;
    }
    if (!platform::writeAll(fd, text_)) fail(std::strerror(errno));
    ::close(fd);
  }

  void waitForReader() {
    if (std::chrono::steady_clock::now() >= deadline_) {
      readBackOurselves();
      return;
    }
    timer_.expires_after(RETRY_INTERVAL);
    // The handler's pointer is what keeps the object alive between attempts; once no wait is
    // pending, it is destroyed.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->attempt();
    });
  }

  // Nobody opened the pipe in time: open its reading end so the write
  // completes, and show what came through.
  void readBackOurselves() {
    // The reading end has to come first: without it the open for writing below would fail with
    // ENXIO again.
    int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) {
      fail(std::strerror(errno));
      return;
    }
    int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (writer < 0) {
      fail(std::strerror(errno));
    } else {
      deliver(writer);
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(reader, buf, sizeof(buf));
        if (n > 0) {
          // A message longer than the buffer is printed in several pieces.
          ctx_.log.verbose(std::string(buf, static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    ::close(reader);
  }

  void fail(const std::string& why) { ctx_.log.debug("Error While Establishing Connection to pipe !! : " + why); }

  Context& ctx_;
  std::string path_;
  std::string text_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

void sendResponseToAppInstaller(Context& ctx, const std::string& message, const std::string& type,
                                const InstallerPipe& pipe) {
  nlohmann::ordered_json body;
  body["message"] = message;
  body["type"] = type;
  std::make_shared<InstallerMessage>(ctx, pipe,
                                     body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
      ->start();
}

}  // namespace qv
