#pragma once
// The record that ends every local connection: what it connected to, how
// long it lived, how many bytes went each way and why it ended. It is kept
// as plain fields and turned into JSON only when someone asks for it (the
// close, a query from the repeater), never per chunk.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

// A close reason of a local connection: {code[, meta]}.
struct SocketErrorRecord {
  const char* code;
  const char* meta = nullptr;
};

namespace SOCKET_ERROR {
inline constexpr SocketErrorRecord SERVER_CLOSED_SOCKET{"SOCKET_END"};
inline constexpr SocketErrorRecord INACTIVITY{"INACTIVITY"};
inline constexpr SocketErrorRecord CODE_CLOSE{"CODE_CLOSE"};
inline constexpr SocketErrorRecord NO_DATA_RECEIVED{"NO_DATA_RECEIVED"};
inline constexpr SocketErrorRecord NO_DATA_WRITTEN{"NO_DATA_WRITTEN"};
inline constexpr SocketErrorRecord TIMEOUT_CONNECTING{"TIMEOUT_CONNECTING"};
inline constexpr SocketErrorRecord SOCKET_END_WRITE_ERROR{"SOCKET_END", "SOCKET_END_WRITE_ERROR"};
inline constexpr SocketErrorRecord BINARY_EXIT{"BINARY_EXIT"};
}  // namespace SOCKET_ERROR

// A socket error with the fields the runtime's own errors carry: a failed
// connect {errno, code, syscall, address, port}, a failed lookup {errno,
// code, syscall, hostname, host, port}. The errno is the symbolic name.
struct SystemSocketError {
  std::string code;
  std::string syscall;
  std::optional<std::string> address;
  std::optional<uint16_t> port;
  std::optional<std::string> hostname;
  std::optional<std::string> host;
  // Errors of the stream itself (a write after the close) carry only a code.
  bool codeOnly = false;

  static SystemSocketError connectFailed(std::string code, std::string address, uint16_t port) {
    SystemSocketError e;
    e.code = std::move(code);
    e.syscall = "connect";
    e.address = std::move(address);
    e.port = port;
    return e;
  }
  static SystemSocketError lookupFailed(std::string code, const std::string& host, uint16_t port) {
    SystemSocketError e;
    e.code = std::move(code);
    e.syscall = "getaddrinfo";
    e.hostname = host;
    e.host = host;
    e.port = port;
    return e;
  }
  static SystemSocketError onStream(std::string code, std::string syscall) {
    SystemSocketError e;
    e.code = std::move(code);
    e.syscall = std::move(syscall);
    return e;
  }
  static SystemSocketError ofStreamOnly(std::string code) {
    SystemSocketError e;
    e.code = std::move(code);
    e.codeOnly = true;
    return e;
  }
};

// What `error` holds: nothing yet (the empty text), a close reason, or a
// socket error.
struct SocketSummaryError {
  enum class Kind { None, Reason, System } kind = Kind::None;
  SocketErrorRecord reason{""};
  SystemSocketError system;

  static SocketSummaryError of(SocketErrorRecord r) { return {Kind::Reason, r, {}}; }
  static SocketSummaryError of(SystemSocketError e) { return {Kind::System, {""}, std::move(e)}; }
  bool isNone() const { return kind == Kind::None; }
  bool is(const SocketErrorRecord& r) const;
  nlohmann::ordered_json toJson() const;
};

// The reason a close was asked with; None when the connection ended by
// itself (its `error` then decides).
enum class CloseReason { None, CodeClose, BinaryExit };

struct SocketSummary {
  // Through a proxy: its address, first of all keys.
  std::optional<std::pair<std::string, nlohmann::json>> proxy;
  SocketSummaryError error;
  // A direct connection authenticated with NTLM: {host "NTLM", port ""}
  // after `error`.
  bool ntlm = false;
  uint32_t refId = 0;
  std::string host;
  uint16_t port = 0;
  int64_t createdAt = 0;  // epoch ms
  int64_t aliveTime = 0;
  int64_t connectTime = -1;
  std::string remoteAddress;
  uint64_t upstream = 0;
  uint64_t downstream = 0;
  std::optional<std::string> connectionStatus;  // "success" or "error", set by the close

  nlohmann::ordered_json toJson() const;
};

// How a close ends: the error to record and whether it counts as resolved.
struct CloseClassification {
  SocketSummaryError error;
  bool success = false;
};
CloseClassification classifyClose(CloseReason reason, const SocketSummaryError& current);

// The summary as the JSON text of a CODE_SOCKET_SUMMARY frame.
std::string summaryText(const nlohmann::ordered_json& summary);

}  // namespace qv
