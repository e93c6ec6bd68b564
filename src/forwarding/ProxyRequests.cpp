/*
 * Builds the CONNECT request and the values that go into it, and hides credentials in text meant
 * for a log. The request is put together by joining the target, the record's credentials and the
 * fixed options in a handshake object, while masking works on finished text, line by line. No
 * state is kept between calls.
 */
#include "forwarding/ProxyRequests.hpp"
#include "net/Text.hpp"

#include <cctype>

#include "config/Masking.hpp"
#include "forwarding/HttpStream.hpp"
#include "net/ProxyTunnel.hpp"

namespace qv {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (text::lowerChar(text[i]) != text::lowerChar(prefix[i])) return false;
  return true;
}

}  // namespace

std::string hostAuthority(std::string_view host, std::string_view port) {
  std::string out;
  // A colon occurs in neither a host name nor an IPv4 address, so it marks IPv6: "::1" and "80"
  // give "[::1]:80". The host must come without brackets.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::string(port);
}

std::optional<std::string> proxyAuthorization(const ProxyRecord& proxy) {
  if (!proxy.username || !proxy.password || proxy.username->empty() || proxy.password->empty()) return std::nullopt;
  return net::basicAuthorization(*proxy.username + ":" + *proxy.password);
}

net::ConnectOptions proxyConnectOptions(std::string_view version, bool forwardMode) {
  net::ConnectOptions o;
  o.hostHeaderAlwaysWithPort = true;
  o.extraHeaders = {{"User-Agent", "quorvanelocal/" + std::string(version)}, {"Proxy-Connection", "Keep-Alive"}};
  o.maxAnswerHead = MAX_HTTP_HEAD;
  o.judgeUnendedHead = true;
  o.looseStatusLine = true;
  o.takeBytesBehindHead = true;
  o.forwardModeAfterRefusal = forwardMode;
  return o;
}

std::string proxyConnectRequest(std::string_view host, std::string_view port, const ProxyRecord& proxy,
                                std::string_view version) {
  return net::ProxyTunnelHandshake(std::string(host), std::string(port), proxyAuthorization(proxy),
                                   proxyConnectOptions(version, false))
      .request();
}

std::string maskProxyAuthorization(std::string text) {
  static constexpr std::string_view NAME = "proxy-authorization:";
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t eol = text.find('\n', lineStart);
    const size_t lineEnd = eol == std::string::npos ? text.size() : eol;
    if (startsWithNoCase(std::string_view(text).substr(lineStart, lineEnd - lineStart), NAME)) {
      size_t valueStart = lineStart + NAME.size();
      while (valueStart < lineEnd && text[valueStart] == ' ') ++valueStart;
      // Keep the scheme word ("Basic"), hide what follows it.
      size_t schemeEnd = valueStart;
      while (schemeEnd < lineEnd && text[schemeEnd] != ' ' && text[schemeEnd] != '\r') ++schemeEnd;
      size_t valueEnd = lineEnd;
      if (valueEnd > lineStart && text[valueEnd - 1] == '\r') --valueEnd;
      // In "Proxy-Authorization: Basic abc" the scheme ends at the space before "abc", so " abc"
      // becomes a space and the mask, and a CR at the end stays. A value of one word may be the
      // credential itself, so it is masked whole.
      const std::string replacement = schemeEnd < valueEnd ? " " + std::string(SECRET_MASK) : std::string(SECRET_MASK);
      const size_t from = schemeEnd < valueEnd ? schemeEnd : valueStart;
      text.replace(from, valueEnd - from, replacement);
      // The replacement can change the length of the text, so the newline found earlier is out of
      // place and is searched for again.
      eol = text.find('\n', from);
    }
    if (eol == std::string::npos) break;
    lineStart = eol + 1;
  }
  return text;
}

}  // namespace qv
