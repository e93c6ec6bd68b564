#pragma once
// What the control interface calls in the rest of the worker, recorded in
// `calls` in order. The session is not connected and never starts, the
// port owner is `owner`, a port clash is no app instance's, and the TLS
// settings are a context that trusts the system's roots only, unless a
// test says otherwise.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlPeers.hpp"

namespace qv::test {

struct ControlRecorder : ControlSession,
                         ControlStops,
                         ControlDashboard,
                         ControlProcess,
                         DesktopAppRules,
                         StreamTableReadout,
                         net::TlsClientSettings,
                         PortOwnerLookup {
  std::vector<std::string> calls;
  std::optional<platform::PortOwner> owner;
  bool connected = false;
  bool app = false;
  StreamTableSizes tables;
  std::shared_ptr<boost::asio::ssl::context> tls;

  ControlPeers peers() { return {*this, *this, *this, *this, *this, *this, *this, *this}; }

  bool isConnected() const override { return connected; }
  void setupSpecificHosts(const std::optional<std::vector<std::string>>& hosts) override {
    calls.push_back(hosts ? "specific hosts" : "all hosts");
  }
  void startBinaryWithProxyPort(std::function<void()>, std::function<void()>) override { calls.push_back("start"); }
  void disconnect(std::function<void()>) override { calls.push_back("disconnect"); }
  void disconnectConnections(std::function<void()>) override { calls.push_back("disconnect connections"); }
  void startDashboard() override { calls.push_back("dashboard"); }
  void pingPollingServer() override { calls.push_back("ping"); }
  void sendResponseToAppInstaller(const std::string& message, const std::string& type) override {
    calls.push_back(type + ": " + message);
  }
  void initLogFile() override { calls.push_back("day log"); }
  bool checkForApp() const override { return app; }
  bool isAppIdentifier() const override { return false; }
  AccessKey getConfigKeyForApp(const std::string& key) const override { return AccessKey(key); }
  void handleAuthServerPortClash(std::function<void()>, std::function<void()> clash) override {
    calls.push_back("clash?");
    clash();
  }
  StreamTableSizes tableSizes() const override { return tables; }
  const std::shared_ptr<boost::asio::ssl::context>& sharedTlsContext() override {
    if (!tls) tls = net::makeTlsClientContext("");
    return tls;
  }
  std::optional<platform::PortOwner> ownerOf(uint16_t) const override { return owner; }
};

}  // namespace qv::test
