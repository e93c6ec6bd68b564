// The one CONNECT handshake as each of its users reads a proxy's answer: the
// program's own tunnels (strict, bytes behind the head left in the stream,
// a bounded head) and local forwarding's routes (loose status line, bytes
// behind handed back, an unended head judged, forward mode after a refusal
// other than 407).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ProxyTunnel.hpp"
#include "net/ProxyTunnelHandshake.hpp"

namespace qv::net {
namespace {

// A view without a copy: the string must outlive the span. A temporary made from a literal lasts
// until the end of the full expression, which is enough for a call to feed.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The users differ just in the options that optionsFor builds for them; the handshake class is the
// same for all three.
enum class User { Own, Local, LocalForward };

ConnectOptions optionsFor(User user) {
  ConnectOptions o;
  // The program's own tunnels run on the defaults, so the Own rows below also pin what a default
  // ConnectOptions means.
  if (user == User::Own) return o;
  o.maxAnswerHead = 64 * 1024;
  o.judgeUnendedHead = true;
  o.looseStatusLine = true;
  o.takeBytesBehindHead = true;
  // Local and LocalForward differ in this one option. It turns a 403 or an answer that is no HTTP
  // from Refused into ForwardMode, but leaves a 407 refused.
  o.forwardModeAfterRefusal = user == User::LocalForward;
  return o;
}

TEST(ProxyTunnelHandshake, EachUserReadsTheAnswerItsWay) {
  // The status line takes 17 bytes, "X: " 3 and the value 71680: 71700 bytes without the blank
  // line that would end the head, and so more than the 65536 that optionsFor allows.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'v');
  struct Case {
    const char* name;
    User user;
    // Each chunk goes to feed by itself, so a row can cut the answer at any byte, even inside the
    // closing \r\n\r\n.
    std::vector<std::string> chunks;
    ConnectVerdict verdict;
    int status;
    ProxyErrc error;     // when refused
    // The count tells the caller how much of the chunk belongs to the handshake. "HTTP/1.1 200
    // Connection established" and its blank line are 39 bytes: in the strict reading feed takes 39
    // and leaves EARLY to the stream; with takeBytesBehindHead it takes 44 and hands EARLY back
    // through behindHead.
    size_t takenOfLast;  // what `feed` took of the last chunk
    std::string behind;
  } cases[] = {
      {"200 with the target's first bytes: left in the stream",
       User::Own,
       {"HTTP/1.1 200 Connection established\r\n\r\nEARLY"},
       ConnectVerdict::Tunnel,
       200,
       {},
       39,
       ""},
      {"200 with the target's first bytes: handed back",
       User::Local,
       {"HTTP/1.1 200 Connection established\r\n\r\nEARLY"},
       ConnectVerdict::Tunnel,
       200,
       {},
       44,
       "EARLY"},
      {"the head's end split over chunks",
       User::Own,
       {"HTTP/1.0 200 OK\r\n\r", "\nX"},
       ConnectVerdict::Tunnel,
       200,
       {},
       1,
       ""},
      {"the head's end split over chunks, loosely",
       User::Local,
       {"HTTP/1.0 200 OK\r\n\r", "\nX"},
       ConnectVerdict::Tunnel,
       200,
       {},
       2,
       "X"},
      {"407",
       User::Own,
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       ConnectVerdict::Refused,
       407,
       ProxyErrc::tunnelRefused,
       46,
       ""},
      {"407 never switches to forward mode",
       User::LocalForward,
       {"HTTP/1.1 407 Auth\r\n\r\n"},
       ConnectVerdict::Refused,
       407,
       ProxyErrc::tunnelRefused,
       21,
       ""},
      {"another refusal: forward mode",
       User::LocalForward,
       {"HTTP/1.1 403 Forbidden\r\n\r\n"},
       ConnectVerdict::ForwardMode,
       403,
       {},
       26,
       ""},
      {"another refusal without forward mode",
       User::Local,
       {"HTTP/1.1 403 Forbidden\r\n\r\n"},
       ConnectVerdict::Refused,
       403,
       ProxyErrc::tunnelRefused,
       26,
       ""},
      {"no HTTP answer", User::Own, {"hello\r\n\r\n"}, ConnectVerdict::Refused, 0, ProxyErrc::badAnswer, 9, ""},
      {"no HTTP answer: forward mode",
       User::LocalForward,
       {"hello\r\n\r\n"},
       ConnectVerdict::ForwardMode,
       0,
       {},
       9,
       ""},
      {"lower case: no answer in the strict reading",
       User::Own,
       {"http/1.1 200 OK\r\n\r\n"},
       ConnectVerdict::Refused,
       0,
       ProxyErrc::badAnswer,
       19,
       ""},
      {"lower case: 200 in the loose reading",
       User::Local,
       {"http/1.1 200 OK\r\n\r\n"},
       ConnectVerdict::Tunnel,
       200,
       {},
       19,
       ""},
      {"a head that never ends: refused",
       User::Own,
       {endless},
       ConnectVerdict::Refused,
       0,
       ProxyErrc::answerTooLarge,
       endless.size(),
       ""},
      {"a head that never ends: judged as it stands, nothing behind",
       User::Local,
       {endless},
       ConnectVerdict::Tunnel,
       200,
       {},
       endless.size(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyTunnelHandshake h("app.test", "8443", std::nullopt, optionsFor(c.user));
    size_t taken = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Overwritten on each turn, so after the loop it holds the count for the last chunk: for
      // "\nX", 1 in the strict reading and 2 when the X is handed back.
      taken = h.feed(bytesOf(c.chunks[i]));
      if (i + 1 < c.chunks.size()) {
        // Before the last chunk the head is still open, so no verdict may be given yet.
        EXPECT_EQ(h.verdict(), ConnectVerdict::Pending);
      }
    }
    EXPECT_EQ(h.verdict(), c.verdict);
    EXPECT_EQ(h.status(), c.status);
    // A verdict other than Refused must leave the error at its default. ForwardMode counts among
    // these although the proxy did say no, so a caller has to go by the verdict and not by the
    // status.
    EXPECT_EQ(h.error(), c.verdict == ConnectVerdict::Refused ? make_error_code(c.error) : boost::system::error_code());
    EXPECT_EQ(taken, c.takenOfLast);
    EXPECT_EQ(std::string(h.behindHead().begin(), h.behindHead().end()), c.behind);
    // Once judged, nothing more is taken.
    EXPECT_EQ(h.feed(bytesOf("more")), 0u);
  }
}

TEST(ProxyTunnelHandshake, RequestHeadersInTheirOrder) {
  ConnectOptions o;
  // 443 is the usual port of https; with this option the Host header names it all the same.
  o.hostHeaderAlwaysWithPort = true;
  o.extraHeaders = {{"User-Agent", "quorvanelocal/1"}, {"Proxy-Connection", "Keep-Alive"}};
  // The address is passed bare and gets its brackets in both the request line and Host, since its
  // own colons would otherwise run into the port. The extra headers keep their given order and
  // stand between Host and Connection. dTpw is "u:p" in Base64.
  EXPECT_EQ(ProxyTunnelHandshake("::1", "443", basicAuthorization("u:p"), o).request(),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: quorvanelocal/1\r\n"
            "Proxy-Connection: Keep-Alive\r\nConnection: close\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
}  // namespace qv::net
