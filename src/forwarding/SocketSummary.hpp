#pragma once
// The record that ends every local connection: what it connected to, how
// long it lived, how many bytes went each way and why it ended. It is kept
// as plain fields and turned into JSON only when someone asks for it (the
// close, a query from the repeater), never per chunk.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

// Why a local connection ended, when no socket error says it.
enum class CloseCause {
  ServerClosedSocket,
  Inactivity,
  CodeClose,
  NoDataReceived,
  NoDataWritten,
  TimeoutConnecting,
  SocketEndWriteError,
  BinaryExit,
};

// A close reason of a local connection as the summary writes it:
// {code[, meta]}. Two records are the same reason when their causes are.
struct SocketErrorRecord {
  CloseCause cause{};
  const char* code = "";
  const char* meta = nullptr;
};

namespace SOCKET_ERROR {
inline constexpr SocketErrorRecord SERVER_CLOSED_SOCKET{CloseCause::ServerClosedSocket, "SOCKET_END"};
inline constexpr SocketErrorRecord INACTIVITY{CloseCause::Inactivity, "INACTIVITY"};
inline constexpr SocketErrorRecord CODE_CLOSE{CloseCause::CodeClose, "CODE_CLOSE"};
inline constexpr SocketErrorRecord NO_DATA_RECEIVED{CloseCause::NoDataReceived, "NO_DATA_RECEIVED"};
inline constexpr SocketErrorRecord NO_DATA_WRITTEN{CloseCause::NoDataWritten, "NO_DATA_WRITTEN"};
inline constexpr SocketErrorRecord TIMEOUT_CONNECTING{CloseCause::TimeoutConnecting, "TIMEOUT_CONNECTING"};
inline constexpr SocketErrorRecord SOCKET_END_WRITE_ERROR{CloseCause::SocketEndWriteError, "SOCKET_END",
                                                          "SOCKET_END_WRITE_ERROR"};
inline constexpr SocketErrorRecord BINARY_EXIT{CloseCause::BinaryExit, "BINARY_EXIT"};
}  // namespace SOCKET_ERROR

// A socket error with the fields the runtime's own errors carry: a failed
// connect {errno, code, syscall, address, port}, a failed lookup {errno,
// code, syscall, hostname, host, port}, a failed read or write {errno, code,
// syscall}. The errno is the symbolic name. What failed travels as the
// error code the loop reported; the names are made from it when the
// summary is written.
struct SystemSocketError {
  enum class Kind {
    Connect,
    Lookup,
    Stream,
    // A write after the stream was destroyed: only a code.
    Destroyed,
  };
  Kind kind = Kind::Stream;
  boost::system::error_code ec;
  std::string syscall;
  std::optional<std::string> address;
  std::optional<uint16_t> port;
  std::optional<std::string> hostname;
  std::optional<std::string> host;

  static SystemSocketError connectFailed(boost::system::error_code ec, std::string address, uint16_t port);
  static SystemSocketError lookupFailed(boost::system::error_code ec, const std::string& host, uint16_t port);
  static SystemSocketError onStream(boost::system::error_code ec, std::string syscall);
  static SystemSocketError streamDestroyed();

  // The name the summary gives it ("ECONNREFUSED", "ENOTFOUND", ...).
  std::string code() const;
  // The target refused the connection, or its name has no address (of the
  // family asked for): the other address family may still reach it.
  bool refusedOrNotFound() const;
};

// What `error` holds: nothing yet (the empty text), a close reason, a
// socket error, or a proxy's refusal of the tunnel ({code "PROXY_REFUSED",
// statusCode} with the status of its answer, when it gave one).
struct SocketSummaryError {
  enum class Kind { None, Reason, System, ProxyRefused } kind = Kind::None;
  SocketErrorRecord reason;
  // Held apart: most connections never have one, and every connection
  // carries this record for as long as it lives.
  std::shared_ptr<const SystemSocketError> systemError;
  int proxyStatus = 0;

  static SocketSummaryError of(SocketErrorRecord r) { return {Kind::Reason, r, {}}; }
  static SocketSummaryError of(SystemSocketError e) {
    return {Kind::System, {}, std::make_shared<const SystemSocketError>(std::move(e))};
  }
  static SocketSummaryError proxyRefused(int status) { return {Kind::ProxyRefused, {}, {}, status}; }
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
  const char* connectionStatus = nullptr;  // "success" or "error", set by the close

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
