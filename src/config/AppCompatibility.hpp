#pragma once
// Rules for running under the desktop app and inside a container: the app's
// local identifier, the keys it hands over, the control port held by an app
// instance, and where the local servers listen.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/AccessKey.hpp"

namespace qv {

struct Context;
struct CommandConfigs;

// "--app" stands among the process arguments, or the local identifier is
// the app's.
bool checkForApp(const Context& ctx);
// In app mode, the app's identifier becomes the local identifier, without
// identifier-only mode (the app needs the control interface). False when
// the process is ending.
bool applyAppRules(Context& ctx);

// Listen address of the control interface, its port relay and the
// dashboard: every interface with "--public-interface-services", else loopback.
std::string serverHostFor(const CommandConfigs& configs);

// What the local control interface asks of the app rules.
class DesktopAppRules {
 public:
  virtual bool checkForApp() const = 0;
  virtual bool isAppIdentifier() const = 0;
  virtual AccessKey getConfigKeyForApp(const std::string& key) const = 0;
  virtual void handleAuthServerPortClash(std::function<void()> onAvoided, std::function<void()> onClash) = 0;

 protected:
  ~DesktopAppRules() = default;
};

// The dashboard, as the app rules tell its pages about a port clash.
class AppDashboardEvents {
 public:
  // Sends the event `name` (without the dashboard's prefix) with `data` to
  // the open dashboard pages; nothing when none is open.
  virtual void sendDashboardEvent(std::string name, nlohmann::ordered_json data) = 0;

 protected:
  ~AppDashboardEvents() = default;
};

class QvAppCompatibility : public DesktopAppRules {
 public:
  // Port of the control interface's plain HTTP server.
  static constexpr int CONTROL_HTTP_PORT = 45691;
  static constexpr const char* APP_IDENTIFIER_PREFIX = "nativeapp:";

  QvAppCompatibility(Context& ctx, AppDashboardEvents& dashboard);

  // "--app" stands among the process arguments.
  bool checkForAppParameter() const;
  bool isAppIdentifier() const override;
  bool checkForApp() const override;
  // Applies the app identifier as the local identifier; false when there is
  // none or the process is ending.
  bool setAppIdentifier();
  // A key handed over at run time, under the app identifier or under the
  // local identifier (when one is set).
  AccessKey getConfigKeyForApp(const std::string& key) const override;
  AccessKey getConfigKeyForBinary(const std::string& key) const;

  // Asks the instance on the control HTTP port for its local identifier;
  // nothing when the request fails, times out or the answer is no JSON.
  void getRemoteLocalIdentifier(std::function<void(std::optional<std::string>)> answer);
  // The control port is taken: an app instance holds it (`onAvoided`, after
  // switching to identifier-only mode) or something else does (`onClash`).
  void handleAuthServerPortClash(std::function<void()> onAvoided, std::function<void()> onClash) override;

  // Listen address of the control interface and the dashboard.
  std::string getServerHost() const;

  // Where and how long getRemoteLocalIdentifier asks (tests change them).
  int controlHttpPort = CONTROL_HTTP_PORT;
  std::chrono::milliseconds remoteIdentifierTimeout{3000};

 private:
  Context& ctx_;
  AppDashboardEvents& dashboard_;
};

}  // namespace qv
