#pragma once
// The transports a repeater connection can run on, and their names in the
// service's allocations, the repeater URL, log lines and events: "wss" and
// "ws" (a WebSocket, with and without TLS), "https" and "http" (the HTTP
// fallback: Server-Sent Events and posts).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class RepeaterProtocol : uint8_t { Wss, Ws, Https, Http };

// The transport order before an allocation names one.
inline constexpr std::array<RepeaterProtocol, 4> DEFAULT_PROTOCOL_SEQUENCE{
    RepeaterProtocol::Wss, RepeaterProtocol::Ws, RepeaterProtocol::Https, RepeaterProtocol::Http};

constexpr std::string_view protocolText(RepeaterProtocol protocol) {
  switch (protocol) {
    case RepeaterProtocol::Wss:
      return "wss";
    case RepeaterProtocol::Ws:
      return "ws";
    case RepeaterProtocol::Https:
      return "https";
    case RepeaterProtocol::Http:
      break;
  }
  return "http";
}

// The protocol a name stands for, written exactly as above; nothing for any
// other name.
constexpr std::optional<RepeaterProtocol> parseRepeaterProtocol(std::string_view name) {
  for (const RepeaterProtocol protocol : DEFAULT_PROTOCOL_SEQUENCE)
    if (protocolText(protocol) == name) return protocol;
  return std::nullopt;
}

constexpr bool isWebSocket(RepeaterProtocol protocol) {
  return protocol == RepeaterProtocol::Wss || protocol == RepeaterProtocol::Ws;
}

constexpr bool isSecure(RepeaterProtocol protocol) {
  return protocol == RepeaterProtocol::Wss || protocol == RepeaterProtocol::Https;
}

}  // namespace qv
