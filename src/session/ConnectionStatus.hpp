#pragma once
// The dashboard connection state: what the dashboard's "/status",
// "/authorize", "/configure" and the control interface's "/keyData" answer.
// One per worker, owned by the session (QvConnectionManager). The record
// changes only through the transitions below, each named for the event that
// causes it; the control interface and the dashboard's routes read it through
// a `const&`, and whoever reacts to a change follows it (the dashboard opens
// itself in the browser when the session fails).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace ConnectionState {
inline constexpr const char* CONNECTED = "connected";
inline constexpr const char* DISCONNECTED = "disconnected";
inline constexpr const char* CONNECTING = "connecting";
}  // namespace ConnectionState

// Every transition replaces or amends the whole record; an allocation that
// succeeded leaves {status: true} alone, so readers must accept a record
// without `msg`.
struct ConnectionStateRecord {
  bool status = false;
  std::optional<std::string> msg = std::string(ConnectionState::DISCONNECTED);
  std::optional<int> qvErrorCode;
  std::optional<std::string> token;

  nlohmann::ordered_json toJson() const;
};

// Why the state became what it is, for those that follow it.
struct ConnectionStatusChange {
  const ConnectionStateRecord& state;
  // The session failed (the record says why) outside app mode, where the
  // desktop app does not show it: the user is to see it. With the failure's
  // catalogue code when the session reported one.
  bool sessionFailed = false;
  std::optional<int> failureCode;
};

class ConnectionStatusFollower {
 public:
  virtual void connectionStatusChanged(const ConnectionStatusChange& change) = 0;

 protected:
  ~ConnectionStatusFollower() = default;
};

class ConnectionStatus {
 public:
  // A worker starts disconnected; a test may start from another record.
  ConnectionStatus() = default;
  explicit ConnectionStatus(ConnectionStateRecord initial) : state_(std::move(initial)) {}

  const ConnectionStateRecord& state() const { return state_; }
  bool connected() const { return state_.status; }
  nlohmann::ordered_json toJson() const { return state_.toJson(); }

  // Told of every change after it is made; followers outlive the status.
  void follow(ConnectionStatusFollower& follower) { followers_.push_back(&follower); }

  // An allocation was applied: {status: true}.
  void allocationApplied();
  // A new session is being started over the running one.
  void reconnecting();
  // The session failed: {status: false} with the reason (and code);
  // `toUser` when the user is to see it (outside app mode).
  void sessionFailed(std::string message, std::optional<int> qvErrorCode, bool toUser, std::optional<int> failureCode);
  // The user disconnected from the dashboard.
  void disconnectedByUser();
  // A key the dashboard handed over connected: the message says how it ended.
  void keyConnectSettled();
  // The session token the dashboard hands to its page with the state.
  void showToken(std::optional<std::string> token);

 private:
  void changed(bool sessionFailed = false, std::optional<int> failureCode = std::nullopt);

  ConnectionStateRecord state_;
  std::vector<ConnectionStatusFollower*> followers_;
};

}  // namespace qv
