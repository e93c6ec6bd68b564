#pragma once
// Reaching a target through a proxy: a CONNECT tunnel through an HTTP proxy,
// the forward-proxy form of plain HTTP, and SOCKS4/SOCKS5 tunnels.
//
// Every function here hands back an ordinary connected TCP socket. Nothing
// past the proxy's answer is read from it, so whatever the target already
// sent through the tunnel is still there for the caller to read: the socket
// can go straight into a TLS stream, an HTTP client or a WebSocket.
//
// Credentials are sent to the proxy only (in the CONNECT request, or as a
// header the route adds to a request that the proxy itself receives) and
// never appear in an error text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "net/HttpClient.hpp"

namespace qv::net {

// What can go wrong on the way through a proxy, besides the network.
enum class ProxyErrc {
  tunnelRefused = 1,   // the proxy answered the CONNECT with another status than 200
  badAnswer,           // the proxy's answer is no HTTP answer (or no SOCKS reply)
  answerTooLarge,      // the proxy's answer head never ends
  closedBeforeAnswer,  // the proxy closed the connection without answering
  invalidTarget,       // the target is no host name or address, or its port no port
  unsupportedProxy,    // a kind of proxy this client cannot speak through
  noProxyConnected,    // none of the proxies a PAC answer names could be used
  pacFailed,           // the PAC file could not be read or evaluated
};
const boost::system::error_category& proxyCategory();
boost::system::error_code make_error_code(ProxyErrc e);

struct ProxyServer {
  std::string host;
  std::string port;
  // "user:password"; sent to this proxy only, as Basic credentials.
  std::optional<std::string> credentials;
};

// A name or an address (IPv6 without brackets) that may stand in a request
// line or a Host header: DNS labels of letters, digits, "-" and "_", or an
// IP literal. Nothing with blanks, control characters or delimiters passes.
bool isValidTargetHost(std::string_view host);
// A decimal port from 1 to 65535.
bool isValidTargetPort(std::string_view port);

// "Basic " and the Base64 form of "user:password"; nothing without them.
std::string basicAuthorization(std::string_view credentials);
std::optional<std::string> basicAuthorizationOf(const std::optional<std::string>& credentials);

// The request that asks an HTTP proxy for a tunnel: the CONNECT line, Host
// (the port left out when it is 443), "Connection: close" and, with
// credentials, Proxy-Authorization. The target must be valid (see above).
// The handshake itself is ProxyTunnelHandshake.
std::string connectRequestText(const std::string& host, const std::string& port,
                               const std::optional<std::string>& credentials);

// Connects to the proxy and asks it for a tunnel to host:port; `done` gets
// the socket once the proxy answered 200. A refusal (407 and any other
// status), an unreachable proxy or an invalid target fails with a text in
// `OpenedStream::failure`. Emitting the slot stops the attempt. `done` runs
// once, never before this returns.
void openProxyTunnel(boost::asio::any_io_executor ex, const ProxyServer& proxy, const std::string& host,
                     const std::string& port, boost::asio::cancellation_slot slot, OpenHandler done);

// Connects to the proxy for a plain-HTTP request in the forward-proxy form:
// the stream asks for the absolute address as request target and carries
// Proxy-Authorization when credentials are set.
void openForwardProxy(boost::asio::any_io_executor ex, const ProxyServer& proxy, const StreamTarget& target,
                      boost::asio::cancellation_slot slot, OpenHandler done);

// Connects to a SOCKS proxy (version 4 or 5, no authentication) and asks it
// for a connection to host:port. SOCKS5 passes the name on; SOCKS4 sends the
// target's IPv4 address, resolved here.
struct SocksServer {
  std::string host;
  std::string port;
  int version = 5;
};
void openSocksTunnel(boost::asio::any_io_executor ex, const SocksServer& proxy, const std::string& host,
                     const std::string& port, boost::asio::cancellation_slot slot, OpenHandler done);

// Routes through one HTTP proxy: https targets through a CONNECT tunnel,
// plain http in the forward-proxy form.
StreamOpener proxyStreamOpener(ProxyServer proxy);
// Every target through a CONNECT tunnel, whatever its scheme: for streams
// that speak a protocol of their own over the connection (WebSocket).
StreamOpener proxyTunnelOpener(ProxyServer proxy);

}  // namespace qv::net

template <>
struct boost::system::is_error_code_enum<qv::net::ProxyErrc> : std::true_type {};
