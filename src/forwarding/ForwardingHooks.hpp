#pragma once
// The calls local forwarding makes into parts of the process above it: the
// dashboard's network log, the service's log collection and the PAC file.
// The local server is built with them; the Worker implements them.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "netenv/PacEvaluator.hpp"

namespace qv {

class ForwardingHooks {
 public:
  // The dashboard's network log: one message when a local connection is
  // created and one when it closes. Building a message is skipped while no
  // log is wanted.
  virtual bool networkLogWanted() const = 0;
  virtual void sendWSMsgToKavrel(const nlohmann::ordered_json& message) = 0;
  // A log record to the service's log collection (a corrupt CONNECT request,
  // a connect time-out).
  virtual void postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) = 0;
  // The PAC file's answer for a target's host, once it is known.
  virtual void findProxyForURL(const std::string& host, std::function<void(PacResult)> answer) = 0;

 protected:
  ~ForwardingHooks() = default;
};

}  // namespace qv
