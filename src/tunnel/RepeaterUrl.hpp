#pragma once
// The address of one connection attempt to a repeater.

#include <cstdint>
#include <string>

#include "records/RepeaterConfig.hpp"
#include "records/RepeaterProtocol.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"

namespace qv {

struct RepeaterUrl {
  RepeaterProtocol protocol = RepeaterProtocol::Wss;
  std::string host;
  uint16_t port = 0;
  std::string target;  // path and query
  std::string text;    // the whole URL

  bool isWebSocket() const { return qv::isWebSocket(protocol); }
  bool isSecure() const { return qv::isSecure(protocol); }
};

// protocol://host:port/protocol/credential/appVersion/browserVersion/userId?reconnect=
// true|false, read from the records and the access key's credential at the
// moment of the attempt. Path
// segments are percent-encoded where they hold characters that would change
// the URL's structure (a key holding "#" or "/"); ordinary keys pass
// unchanged.
RepeaterUrl buildRepeaterUrl(RepeaterProtocol protocol, const std::string& host, const RepeaterConfig& config,
                             const std::string& credential, const RunIdentity& run, const SessionFacts& facts,
                             bool isReconnect);

// Where the HTTP fallback posts its frames: the path of the attempt's URL
// without its last two segments and its query ("/https/key/8.9").
std::string fallbackPostPath(const RepeaterUrl& url);

}  // namespace qv
