#include "startup/DashboardLinks.hpp"

#include <signal.h>
#include <unistd.h>

#include <span>

#include "logging/LogFile.hpp"
#include "netenv/PacResolver.hpp"

namespace qv {

// --- The dashboard server and its session routes -----------------------------

void KavrelAppLinks::releaseControlPorts() { control_.releasePorts(); }

void KavrelAppLinks::postLog(nlohmann::ordered_json record, std::string kind) {
  events_.postLogsToMurlox(std::move(record), kind, kind);
}

void KavrelAppLinks::sendToMainWorker(const nlohmann::ordered_json& message) { mainWorker_.send(message); }

std::string KavrelAppLinks::serverHost() const { return appCompat_.getServerHost(); }

void KavrelAppLinks::disconnectWithoutExit() { runner_.disconnectWithoutExit(); }

void KavrelAppLinks::interruptProcess() { ::kill(::getpid(), SIGINT); }

// --- The configure request ------------------------------------------------------

AccessKey ConfigureLinks::acceptedKey(const std::string& key) const { return helpers_.acceptedKey(key); }

void ConfigureLinks::reconnect(std::function<void()> success, KavrelHelpers::Failure failure) {
  helpers_.reconnect(std::move(success), std::move(failure), true);
}

void ConfigureLinks::setUpProxy(const ProxyRecord& record, const std::string& checkHost,
                                std::function<void(ProxySetupResult)> done) {
  proxySetup_.setUpProxy(record, checkHost, std::move(done));
}

void ConfigureLinks::printPacFailure(const std::string& path) { printPacParseError(ctx_, path); }

std::error_code ConfigureLinks::logIntoFile(const std::string& path) { return appendOutputToFile(ctx_, path); }

void ConfigureLinks::restoreConsoleOutput() { qv::restoreConsoleOutput(ctx_); }

void ConfigureLinks::closeFolderServer(std::function<void()> closed) { folderServer_.closeApp(std::move(closed)); }

int ConfigureLinks::serveFolder(const std::string& folder) { return folderServer_.initApp(folder); }

void ConfigureLinks::sendEvent(nlohmann::ordered_json event) { events_.pushToTavix(std::move(event)); }

// --- The debug requests -----------------------------------------------------------

void DebugLinks::init() { diagnostics_.init(); }

void DebugLinks::debugConnectivityToQVWithoutProxy(Deadline deadline, ProbesDone done) {
  diagnostics_.debugConnectivityToQVWithoutProxy(deadline, std::move(done));
}

void DebugLinks::debugConnectivityToQVWithProxy(const ProxyRecord& proxy, Deadline deadline, ProbesDone done) {
  diagnostics_.debugConnectivityToQVWithProxy(proxy, deadline, std::move(done));
}

void DebugLinks::connectToUserURL(const std::string& url, Deadline deadline, ProbesDone done) {
  diagnostics_.connectToUserURL(url, deadline, std::move(done));
}

void DebugLinks::connectToUserURLWithProxy(const std::string& url, const ProxyRecord& proxy, Deadline deadline,
                                           ProbesDone done) {
  diagnostics_.connectToUserURLWithProxy(url, proxy, deadline, std::move(done));
}

bool DebugLinks::writeToConnectedRepeater(uint32_t ref, uint16_t code, std::string_view payload) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return session_.pool().utils.writeToConnectedRepeater(ref, code, bytes).has_value();
}

void DebugLinks::openRouted(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                            boost::asio::cancellation_slot slot, net::OpenHandler done) {
  requests_.openStream(ex, target, slot, std::move(done));
}

void DebugLinks::openDirect(boost::asio::any_io_executor ex, const net::StreamTarget& target,
                            boost::asio::cancellation_slot slot, net::OpenHandler done) {
  requests_.vanillaOpenStream(ex, target, slot, std::move(done));
}

bool DebugLinks::proxyInstalled(net::Scheme scheme) const {
  return scheme == net::Scheme::Https ? requests_.proxyMonkeyPatched.https : requests_.proxyMonkeyPatched.http;
}

boost::asio::ssl::context& DebugLinks::tlsContext(net::Scheme scheme) { return requests_.contextFor(scheme); }

}  // namespace qv
