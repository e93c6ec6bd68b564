/*
 * Composes the address of a connection attempt from the current records, and derives from it the
 * path the HTTP fallback posts to. The second step counts segments from the end, so both functions
 * must agree on the order of the path.
 */
#include "tunnel/RepeaterUrl.hpp"

#include "net/UrlText.hpp"
#include "records/RunIdentity.hpp"

namespace qv {

RepeaterUrl buildRepeaterUrl(RepeaterProtocol protocol, const std::string& host, const RepeaterConfig& config,
                             const std::string& credential, const RunIdentity& run, const SessionFacts& facts,
                             bool isReconnect) {
  const std::string name(protocolText(protocol));
  RepeaterUrl url;
  url.protocol = protocol;
  url.host = host;
  url.port = static_cast<uint16_t>(config.portFor(protocol));

  // A missing value becomes the word "undefined" and not an empty segment, so each value keeps its
  // position.
  const std::string appVersion = run.appVersion ? net::numberText(*run.appVersion) : "undefined";
  const std::string userId = facts.userId ? net::jsonValueText(*facts.userId) : "undefined";
  url.target = "/" + net::encodePathSegment(name) + "/" + net::encodePathSegment(credential) + "/" +
               net::encodePathSegment(appVersion) + "/" +
               net::encodePathSegment(run.browserVersion.value_or("undefined")) + "/" + net::encodePathSegment(userId) +
               "?reconnect=" + (isReconnect ? "true" : "false");
  url.text = name + "://" + net::hostForUrl(host) + ":" + std::to_string(url.port) + url.target;
  return url;
}

std::string fallbackPostPath(const RepeaterUrl& url) {
  // The query is cut first, then two segments: "/https/key/8.9/120.0/42?reconnect=false" becomes
  // "/https/key/8.9/120.0/42", then "/https/key/8.9".
  std::string path = url.target.substr(0, url.target.find('?'));
  for (int i = 0; i < 2; ++i) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.resize(slash);
  }
  return path.empty() ? "/" : path;
}

}  // namespace qv
