#pragma once
// Opening a URL in the user's browser through an opener program (xdg-open,
// or the one the user names), and learning whether it worked from how the
// opener ended.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/Process.hpp"

namespace qv::platform {

// The executable a program name stands for: a name with a "/" as it is,
// any other looked up in PATH; nothing when there is none.
std::optional<std::string> findExecutable(const std::string& name);

// Runs `program` with the URL as its one argument and calls `done` once, on
// the loop: opened when it ended with code 0 (or still runs after `wait`,
// when `wait` is above zero: a browser that stays up was opened), else why
// not.
void runBrowserOpener(boost::asio::io_context& io, ChildWatcher& watcher, const std::string& program,
                      const std::string& url, std::chrono::milliseconds wait,
                      std::function<void(bool opened, std::string why)> done);

}  // namespace qv::platform
