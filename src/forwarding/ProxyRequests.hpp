#pragma once
// The texts local forwarding sends to a proxy or a local server on behalf of
// a tunnelled connection, and the small readers of their answers. Target
// names come from the remote side: they go into a request line or a Host
// header only after `net::isValidTargetHost` has passed them.

#include <optional>
#include <string>
#include <string_view>

#include "records/CommandConfigs.hpp"

namespace qv {

// host:port as a request line or Host header carries it (IPv6 in brackets).
std::string hostAuthority(std::string_view host, std::string_view port);

// "Basic " and the Base64 form of "user:password" when the record has both
// (neither empty); nothing otherwise.
std::optional<std::string> proxyAuthorization(const ProxyRecord& proxy);

// The CONNECT request for host:port through `proxy`, each line ended by
// CR LF, with the client's version in the User-Agent.
std::string proxyConnectRequest(std::string_view host, std::string_view port, const ProxyRecord& proxy,
                                std::string_view version);

// The text with the credentials of every "Proxy-Authorization" header (any
// letter case) replaced by the mask; the scheme stays.
std::string maskProxyAuthorization(std::string text);

// Whether the text starts with "HTTP/1.", any character, a blank and the
// status (letter case ignored).
bool answerStatusIs(std::string_view text, std::string_view status);

}  // namespace qv
