/*
 * Builds a CONNECT request and judges the proxy's answer without touching a socket. The
 * constructor writes the request; the caller then passes arriving bytes to feed, which collects
 * the head, says how many bytes it took and, at the blank line, lets judge set the verdict. Once
 * the verdict is no longer pending, feed takes nothing more.
 */
#include "net/ProxyTunnelHandshake.hpp"

#include <cctype>

#include "net/ProxyTunnel.hpp"

namespace qv::net {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool digits(std::string_view text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

// "HTTP/1.x NNN[ reason]" on the first line; 0 for anything else.
int strictStatus(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Twelve characters are the shortest valid line, "HTTP/1.1 200"; a thirteenth must be a blank,
  // so "HTTP/1.1 2000" gives 0.
  const bool valid = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ' &&
                     digits(line.substr(9, 3)) && (line.size() == 12 || line[12] == ' ');
  return valid ? std::stoi(std::string(line.substr(9, 3))) : 0;
}

// "HTTP/1.", one character, a blank and three digits, in any letter case.
int looseStatus(std::string_view text) {
  if (text.size() < 12 || !startsWithNoCase(text, "http/1.") || text[8] != ' ' || !digits(text.substr(9, 3))) return 0;
  return std::stoi(std::string(text.substr(9, 3)));
}

}  // namespace

ProxyTunnelHandshake::ProxyTunnelHandshake(const std::string& host, const std::string& port,
                                           const std::optional<std::string>& authorization, ConnectOptions options)
    : options_(std::move(options)) {
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string target = bracketed + ":" + port;
  const std::string hostHeader = port == "443" && !options_.hostHeaderAlwaysWithPort ? bracketed : target;
  request_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
  for (const auto& [name, value] : options_.extraHeaders) request_ += name + ": " + value + "\r\n";
  request_ += "Connection: close\r\n";
  if (authorization) request_ += "Proxy-Authorization: " + *authorization + "\r\n";
  request_ += "\r\n";
}

size_t ProxyTunnelHandshake::feed(std::span<const uint8_t> bytes) {
  if (verdict_ != ConnectVerdict::Pending) return 0;
  const size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The blank line may be split between two calls, so the search starts three bytes back. With the
  // 18 bytes "HTTP/1.1 200 OK\r\n\r" held and "\n" arriving, it starts at 15, finds the end there
  // and counts 15 + 4 - 18 = 1 byte as taken.
  const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    // The limit applies only to a head whose end has not been found.
    if (head_.size() > options_.maxAnswerHead) {
      if (options_.judgeUnendedHead) {
        judge();
      } else {
        verdict_ = ConnectVerdict::Refused;
        error_ = ProxyErrc::answerTooLarge;
      }
    }
    return bytes.size();
  }
  const size_t headBytes = end + 4 - before;
  head_.resize(end + 4);
  judge();
  if (!options_.takeBytesBehindHead) return headBytes;
  behind_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(headBytes), bytes.end());
  return bytes.size();
}

void ProxyTunnelHandshake::judge() {
  status_ = options_.looseStatusLine ? looseStatus(head_) : strictStatus(head_);
  if (status_ == 200) {
    verdict_ = ConnectVerdict::Tunnel;
    return;
  }
  // With this option even an unreadable answer, status 0, leads to forward mode; 407 remains a
  // refusal.
  if (options_.forwardModeAfterRefusal && status_ != 407) {
    verdict_ = ConnectVerdict::ForwardMode;
    return;
  }
  verdict_ = ConnectVerdict::Refused;
  error_ = status_ ? ProxyErrc::tunnelRefused : ProxyErrc::badAnswer;
}

}  // namespace qv::net
