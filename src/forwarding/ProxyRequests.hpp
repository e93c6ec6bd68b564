#pragma once
// The texts local forwarding sends to a proxy or a local server on behalf of
// a tunnelled connection, and how its routes speak the one CONNECT handshake
// of net/ProxyTunnelHandshake. Target names come from the remote side: they
// go into a request line or a Host header only after `net::isValidTargetHost`
// has passed them.

#include <optional>
#include <string>
#include <string_view>

#include "net/ProxyTunnelHandshake.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

// host:port as a request line or Host header carries it (IPv6 in brackets).
std::string hostAuthority(std::string_view host, std::string_view port);

// "Basic " and the Base64 form of "user:password" when the record has both
// (neither empty); nothing otherwise.
std::optional<std::string> proxyAuthorization(const ProxyRecord& proxy);

// How a local route speaks CONNECT: the client's version in the
// User-Agent, a keep-alive Proxy-Connection, the port always in Host; an
// answer head of up to 64 KiB, judged as it stands when it never ends; the
// loose status line; the target's first bytes, when they come with the
// answer, handed back to be relayed; and, with `forwardMode`, forward mode
// after a refusal other than 407.
net::ConnectOptions proxyConnectOptions(std::string_view version, bool forwardMode);

// The CONNECT request for host:port through `proxy`, each line ended by
// CR LF, with the client's version in the User-Agent.
std::string proxyConnectRequest(std::string_view host, std::string_view port, const ProxyRecord& proxy,
                                std::string_view version);

// The text with the credentials of every "Proxy-Authorization" header (any
// letter case) replaced by the mask; the scheme stays.
std::string maskProxyAuthorization(std::string text);

}  // namespace qv
