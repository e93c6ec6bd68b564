#pragma once
// The CONNECT handshake that asks an HTTP proxy for a tunnel, without the
// I/O: the request text, and the reading of the proxy's answer up to a
// verdict. Both users drive it over sockets of their own: the program's own
// tunnels (`openProxyTunnel`), and local forwarding's routes through a proxy,
// whose connection also counts bytes and keeps time-outs. What differs
// between them is in ConnectOptions.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/HttpClient.hpp"

namespace qv::net {

struct ConnectOptions {
  // The request. The Host header names the port also when it is 443 (it is
  // left out then otherwise); `extraHeaders` stand between Host and
  // "Connection: close", in order.
  bool hostHeaderAlwaysWithPort = false;
  HeaderList extraHeaders;

  // The answer's head is read up to this size. One that has not ended by
  // then fails the handshake (ProxyErrc::answerTooLarge), or, with
  // `judgeUnendedHead`, is judged as it stands.
  size_t maxAnswerHead = 16 * 1024;
  bool judgeUnendedHead = false;

  // The status line as HTTP/1.x writes it ("HTTP/1.1 200 Connection
  // established"); or read loosely: "HTTP/1.", any character, a blank and
  // the status, in any letter case, whatever follows.
  bool looseStatusLine = false;

  // The bytes the target sent right behind the proxy's answer: left in the
  // stream (`feed` takes the head only, so the caller reads no further), or
  // taken with the head and handed back (`behindHead`) for the caller to
  // pass on.
  bool takeBytesBehindHead = false;

  // An answer other than 200 switches to forward mode (the proxy is sent
  // plain HTTP in the forward-proxy form instead), except a 407: the proxy
  // asks for credentials, and would refuse that form as well.
  bool forwardModeAfterRefusal = false;
};

enum class ConnectVerdict { Pending, Tunnel, ForwardMode, Refused };

class ProxyTunnelHandshake {
 public:
  // `authorization`: the value of Proxy-Authorization ("Basic ..."), when
  // the proxy takes credentials. The target must be valid
  // (`isValidTargetHost`, `isValidTargetPort`).
  ProxyTunnelHandshake(const std::string& host, const std::string& port,
                       const std::optional<std::string>& authorization, ConnectOptions options = {});

  const std::string& request() const { return request_; }

  // Takes the proxy's answer as it arrives; returns how many of `bytes` it
  // took. Once there is a verdict it takes nothing more.
  size_t feed(std::span<const uint8_t> bytes);

  ConnectVerdict verdict() const { return verdict_; }
  // The answer's head as read (all of it when it was judged unended).
  const std::string& head() const { return head_; }
  // The status the answer gave; 0 when it was no HTTP answer.
  int status() const { return status_; }
  // Refused: ProxyErrc::tunnelRefused, badAnswer or answerTooLarge.
  boost::system::error_code error() const { return error_; }
  // With `takeBytesBehindHead`: what came after the head in the same bytes.
  std::span<const uint8_t> behindHead() const { return behind_; }

 private:
  void judge();

  ConnectOptions options_;
  std::string request_;
  std::string head_;
  std::vector<uint8_t> behind_;
  ConnectVerdict verdict_ = ConnectVerdict::Pending;
  int status_ = 0;
  boost::system::error_code error_;
};

}  // namespace qv::net
