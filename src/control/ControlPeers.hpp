#pragma once
// What the control interface calls in the rest of the worker: one small
// interface per component that answers it. The interface is built with all
// of them (`ControlPeers`), so a missing one does not compile.
//
//   ControlSession    the session: connected?, the forwarded hosts, a start
//   ControlStops      the worker's stops (the runner)
//   ControlDashboard  the dashboard, which app mode starts
//   ControlProcess    the process's own reports: the self-check event, the
//                     desktop installer's pipe, the app-mode day log
//   DesktopAppRules   the app rules (config)
//   StreamTableReadout  local forwarding's table sizes (forwarding)
//   TlsClientSettings   the process's TLS client settings (net)
//   PortOwnerLookup   who holds a local port (the system, unless a test says otherwise)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/AppCompatibility.hpp"
#include "forwarding/StreamTableSizes.hpp"
#include "net/TlsClient.hpp"
#include "platform/PortOwner.hpp"

namespace qv {

class ControlSession {
 public:
  // Whether any repeater connection is open.
  virtual bool isConnected() const = 0;
  // Forwards only these hosts (on ports 80 and 443); nothing: stops doing so.
  virtual void setupSpecificHosts(const std::optional<std::vector<std::string>>& hosts) = 0;
  // Starts a tunnel session for the key in the connection settings.
  virtual void startBinaryWithProxyPort(std::function<void()> success, std::function<void()> failure) = 0;

 protected:
  ~ControlSession() = default;
};

class ControlStops {
 public:
  // The stop sequence that ends the process.
  virtual void disconnect(std::function<void()> done) = 0;
  // Closes every local and repeater connection without telling the service.
  virtual void disconnectConnections(std::function<void()> done) = 0;

 protected:
  ~ControlStops() = default;
};

class ControlDashboard {
 public:
  // Starts the dashboard (app mode waits there for a key).
  virtual void startDashboard() = 0;

 protected:
  ~ControlDashboard() = default;
};

class ControlProcess {
 public:
  // Asks the control interface's own plain-HTTP port for "/check" once.
  virtual void pingPollingServer() = 0;
  // The message to the desktop installer ({message, type}).
  virtual void sendResponseToAppInstaller(const std::string& message, const std::string& type) = 0;
  // Opens the app-mode day log.
  virtual void initLogFile() = 0;

 protected:
  ~ControlProcess() = default;
};

class PortOwnerLookup {
 public:
  virtual std::optional<platform::PortOwner> ownerOf(uint16_t port) const = 0;

 protected:
  ~PortOwnerLookup() = default;
};

// The process list's answer.
const PortOwnerLookup& systemPortOwners();

struct ControlPeers {
  ControlSession& session;
  ControlStops& stops;
  ControlDashboard& dashboard;
  ControlProcess& process;
  DesktopAppRules& app;
  const StreamTableReadout& streams;
  // The TLS settings of the port relay's "wss://" WebSockets.
  net::TlsClientSettings& tls;
  const PortOwnerLookup& ports;
};

}  // namespace qv
