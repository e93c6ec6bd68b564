/*
 * Hands the two things the dashboard needs to open a browser, running an opener program and
 * reading an environment variable, on to the platform layer, adding the loop, child watcher and
 * wait limit given at construction.
 */
#include "dashboard/DashboardPeers.hpp"
#include "platform/BrowserOpener.hpp"
#include "platform/System.hpp"

namespace qv::dashboard {

SystemBrowserOpener::SystemBrowserOpener(boost::asio::io_context& io, platform::ChildWatcher& children,
                                         std::chrono::milliseconds wait)
    : io_(io), children_(children), wait_(wait) {}

void SystemBrowserOpener::runBrowserOpener(const std::string& program, const std::string& url, Done done) {
  platform::runBrowserOpener(io_, children_, program, url, wait_, std::move(done));
}

std::optional<std::string> SystemBrowserOpener::environmentValue(const std::string& name) const {
  return platform::getEnv(name);
}

}  // namespace qv::dashboard
