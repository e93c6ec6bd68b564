#pragma once
// The calls local forwarding makes into parts of the process above it. The
// Worker fills them; one left empty does nothing.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "netenv/PacEvaluator.hpp"

namespace qv {

struct ForwardingHooks {
  // The dashboard's network log: one message when a local connection is
  // created and one when it closes.
  std::function<void(const nlohmann::ordered_json& message)> sendWSMsgToKavrel;
  // A log record to the service's log collection (a corrupt CONNECT request,
  // a connect time-out).
  std::function<void(nlohmann::ordered_json record, std::string type, std::string kind, bool ual)> postLogsToMurlox;
  // The PAC file's answer for a target's host. Without it, a PAC route goes
  // directly.
  std::function<void(const std::string& host, std::function<void(PacResult)> answer)> findProxyForURL;
};

}  // namespace qv
