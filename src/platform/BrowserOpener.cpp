/*
 * Finds an opener program, starts it with the URL and turns its end into one answer. The child's
 * exit, reported by the ChildWatcher, and an optional timer compete for the same callback, and the
 * first to arrive uses it up. Failures before the start are posted to the loop, so the caller is
 * not called back from inside its own call.
 */
#include "platform/BrowserOpener.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/System.hpp"

namespace qv::platform {

std::optional<std::string> findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const std::string path = getEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // "<=" lets a trailing ":" yield one last empty entry, which like any empty entry means the
  // current directory.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void runBrowserOpener(boost::asio::io_context& io, ChildWatcher& watcher, const std::string& program,
                      const std::string& url, std::chrono::milliseconds wait,
                      std::function<void(bool opened, std::string why)> done) {
  // Whichever comes first, the opener's end or the wait, answers.
  auto answer = std::make_shared<std::function<void(bool, std::string)>>(std::move(done));
  // The callback is moved out and cleared before it runs, so a later event finds it empty and does
  // nothing.
  auto finish = [answer](bool opened, std::string why) {
    if (!*answer) return;
    auto once = std::move(*answer);
    *answer = nullptr;
    once(opened, std::move(why));
  };
  const auto executable = findExecutable(program);
  if (!executable) {
    boost::asio::post(io, [finish, program] { finish(false, program + " was not found"); });
    return;
  }
  SpawnOptions options;
  options.path = *executable;
  options.argv = {program, url};
  options.env = environmentEntries();
  options.in = Stdio::Null;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  options.closeOtherFds = true;
  SpawnedProcess child;
  if (auto ec = spawnProcess(options, child)) {
    boost::asio::post(
        io, [finish, program, why = ec.message()] { finish(false, program + " could not be started: " + why); });
    return;
  }
  std::shared_ptr<boost::asio::steady_timer> timer;
  if (wait.count() > 0) {
    timer = std::make_shared<boost::asio::steady_timer>(io, wait);
    // Cancelling the timer arrives here as an error and must not count as opened.
    timer->async_wait([finish](const boost::system::error_code& ec) {
      if (!ec) finish(true, {});
    });
  }
  // This handler also keeps the timer alive after the function returns. After a timeout the watch
  // stays in place, so the opener is still collected when it ends.
  watcher.watch(child.pid, [finish, timer, program](ExitStatus status) {
    if (timer) timer->cancel();
    if (!status.signaled() && status.code == 0) return finish(true, {});
    finish(false, status.signaled() ? program + " was ended by signal " + std::to_string(status.signal)
                                    : program + " ended with code " + std::to_string(status.code));
  });
}

}  // namespace qv::platform
