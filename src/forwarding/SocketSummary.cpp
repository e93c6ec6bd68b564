#include "forwarding/SocketSummary.hpp"

#include <cstring>

namespace qv {

bool SocketSummaryError::is(const SocketErrorRecord& r) const {
  if (kind != Kind::Reason) return false;
  const bool sameMeta = (reason.meta == nullptr) == (r.meta == nullptr) &&
                        (reason.meta == nullptr || std::strcmp(reason.meta, r.meta) == 0);
  return std::strcmp(reason.code, r.code) == 0 && sameMeta;
}

nlohmann::ordered_json SocketSummaryError::toJson() const {
  switch (kind) {
    case Kind::None:
      return "";
    case Kind::Reason: {
      nlohmann::ordered_json j;
      j["code"] = reason.code;
      if (reason.meta) j["meta"] = reason.meta;
      return j;
    }
    case Kind::System: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      if (!system.codeOnly) j["errno"] = system.code;
      j["code"] = system.code;
      if (system.codeOnly) return j;
      j["syscall"] = system.syscall;
      if (system.hostname) j["hostname"] = *system.hostname;
      if (system.host) j["host"] = *system.host;
      if (system.address) j["address"] = *system.address;
      if (system.port) j["port"] = *system.port;
      return j;
    }
  }
  return "";
}

nlohmann::ordered_json SocketSummary::toJson() const {
  nlohmann::ordered_json j;
  if (proxy) j["proxy"] = {{"host", proxy->first}, {"port", proxy->second}};
  j["error"] = error.toJson();
  if (ntlm && !proxy) j["proxy"] = {{"host", "NTLM"}, {"port", ""}};
  j["refId"] = refId;
  j["host"] = host;
  j["port"] = port;
  j["createdAt"] = createdAt;
  j["aliveTime"] = aliveTime;
  j["connectTime"] = connectTime;
  j["remoteAddress"] = remoteAddress;
  j["bandwidth"] = {{"upstream", upstream}, {"downstream", downstream}};
  j["isPublic"] = false;
  if (connectionStatus) j["connectionStatus"] = *connectionStatus;
  return j;
}

CloseClassification classifyClose(CloseReason reason, const SocketSummaryError& current) {
  switch (reason) {
    case CloseReason::CodeClose:
      return {SocketSummaryError::of(SOCKET_ERROR::CODE_CLOSE), true};
    case CloseReason::BinaryExit:
      return {SocketSummaryError::of(SOCKET_ERROR::BINARY_EXIT), true};
    case CloseReason::None:
      break;
  }
  const bool benign =
      current.isNone() || current.is(SOCKET_ERROR::INACTIVITY) || current.is(SOCKET_ERROR::SERVER_CLOSED_SOCKET);
  return {current, benign};
}

std::string summaryText(const nlohmann::ordered_json& summary) {
  // Host names come from the remote side and need not be valid UTF-8.
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv
