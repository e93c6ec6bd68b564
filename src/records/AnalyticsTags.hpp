#pragma once
// The tags that analytics and the allocation requests carry: where the
// client runs from (`SOURCE`, set at start-up: "app" in app mode or
// "--source"), who asked for the current session (`AUTHENTICATION_SOURCE`:
// the control interface's key hand-over, the dashboard's configure and
// reconnect) and why the dashboard was opened (`ACTION`, the dashboard's).
// The session's requests and the events read them through a `const&`.

#include <string>

namespace qv {

struct AnalyticsTags {
  std::string SOURCE = "binary";
  std::string AUTHENTICATION_SOURCE = "binary";
  std::string ACTION = "user";
};

}  // namespace qv
