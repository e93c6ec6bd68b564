/*
 * Holds one connection record and tells the followers, in the order they registered, once a
 * transition has altered it. Transitions that replace the whole record also drop the token, while
 * the others rewrite the message alone.
 */
#include "session/ConnectionStatus.hpp"

namespace qv {

nlohmann::ordered_json ConnectionStateRecord::toJson() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  if (msg) j["msg"] = *msg;
  if (qvErrorCode) j["qvErrorCode"] = *qvErrorCode;
  if (token) j["token"] = *token;
  return j;
}

void ConnectionStatus::allocationApplied() {
  state_ = ConnectionStateRecord{true, std::nullopt, std::nullopt, std::nullopt};
  changed();
}

void ConnectionStatus::reconnecting() {
  // The status is kept, so connected() can still answer true while the message says "connecting".
  state_.msg = ConnectionState::CONNECTING;
  changed();
}

void ConnectionStatus::sessionFailed(std::string message, std::optional<int> qvErrorCode, bool toUser,
                                     std::optional<int> failureCode) {
  state_ = ConnectionStateRecord{false, std::move(message), qvErrorCode, std::nullopt};
  changed(toUser, failureCode);
}

void ConnectionStatus::disconnectedByUser() {
  state_ = ConnectionStateRecord{false, "You disconnected", std::nullopt, std::nullopt};
  changed();
}

void ConnectionStatus::keyConnectSettled() {
  state_.msg = state_.status ? ConnectionState::CONNECTED : ConnectionState::DISCONNECTED;
  changed();
}

void ConnectionStatus::showToken(std::optional<std::string> token) {
  // Not a change of the connection: nobody needs to hear of it.
  state_.token = std::move(token);
}

void ConnectionStatus::changed(bool sessionFailed, std::optional<int> failureCode) {
  // The change refers to state_ itself, so a follower that needs the record after the call must
  // copy it.
  const ConnectionStatusChange change{state_, sessionFailed, failureCode};
  for (auto* follower : followers_) follower->connectionStatusChanged(change);
}

}  // namespace qv
