#include "forwarding/ProxyRequests.hpp"
#include "net/Text.hpp"

#include <cctype>

#include "config/Masking.hpp"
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

std::string proxyConnectRequest(std::string_view host, std::string_view port, const ProxyRecord& proxy,
                                std::string_view version) {
  const std::string target = hostAuthority(host, port);
  std::string r = "CONNECT " + target + " HTTP/1.1\r\n";
  r += "Host: " + target + "\r\n";
  r += "User-Agent: quorvanelocal/" + std::string(version) + "\r\n";
  r += "Proxy-Connection: Keep-Alive\r\n";
  r += "Connection: close\r\n";
  if (auto auth = proxyAuthorization(proxy)) r += "Proxy-Authorization: " + *auth + "\r\n";
  r += "\r\n";
  return r;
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
      const std::string replacement = schemeEnd < valueEnd ? " " + std::string(SECRET_MASK) : std::string(SECRET_MASK);
      const size_t from = schemeEnd < valueEnd ? schemeEnd : valueStart;
      text.replace(from, valueEnd - from, replacement);
      eol = text.find('\n', from);
    }
    if (eol == std::string::npos) break;
    lineStart = eol + 1;
  }
  return text;
}

bool answerStatusIs(std::string_view text, std::string_view status) {
  // "HTTP/1.", one character, " ", the status.
  if (text.size() < 9 + status.size() || !startsWithNoCase(text, "http/1.") || text[8] != ' ') return false;
  return text.substr(9, status.size()) == status;
}

}  // namespace qv
