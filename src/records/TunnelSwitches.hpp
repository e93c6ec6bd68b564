#pragma once
// What the tunnel forwards and how: force-local, force-proxy, "--only", the
// proxy to install, the HTTPS ports, folder testing and a chosen repeater.
// Owned by config: the flags set them at start-up, re-configuration puts
// them back and sets them again (the dashboard's configure request builds
// its form's switches on re-configuration's draft, which is taken whole).
// The other writers, each for its own cause: the session where the account
// enforces a setting or a refusal asks for force-local, the control
// interface for the force-local a page hands over, the runner (and
// re-configuration, for the dashboard's folder) for the port the folder
// server listens on.
// Everything else reads them through a `const&`.

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct TunnelSwitches {
  // Folder testing: 1 when on, the folder, and its server's port.
  int localServerFlag = 0;
  std::optional<std::string> localFolderPath;
  int localServerPort = 45692;
  // "--force-proxy" (or the account enforces it).
  bool forceProxy = false;
  // "--force-local" (or the account enforces it).
  std::optional<bool> forwardAllHosts;
  // An upstream proxy or PAC file is to be installed.
  bool setUpProxy = false;
  // "--only" compatibility mode.
  bool hostOnly = false;
  // Local ports treated as HTTPS; "--https-ports" appends.
  std::vector<std::string> SSL_ALLOWED_PORTS{"443"};
  // "--custom-repeater".
  std::optional<std::string> customRepeater;
};

}  // namespace qv
