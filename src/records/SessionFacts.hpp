#pragma once
// What the service told this run: the account, the allocation's ids and
// numbers, the settings the account enforces. Written only by the session
// (QvConnectionManager and its books), which the Worker hands the one
// mutable reference; everything else reads it through a `const&`.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

struct SessionFacts {
  std::optional<nlohmann::json> userId;
  std::optional<nlohmann::json> groupId;
  // The log-collection endpoint.
  std::optional<std::string> weximLogUrl;
  std::optional<std::string> fullName;
  // The current allocation's id, and a version-4 UUID per applied allocation
  // (the dashboard's session token).
  nlohmann::json ltiId = nullptr;
  std::optional<std::string> uniqueSessionId;
  // Settings the account enforces: name -> value.
  nlohmann::ordered_json globalSettingsApplied = nlohmann::ordered_json::object();
  // How much of a request local forwarding examines, and its sockets' idle
  // limit in seconds; the allocation may change both.
  static constexpr int DEFAULT_MAX_PARSE_LENGTH = 8192;
  static constexpr int DEFAULT_SOCKET_TIMEOUT = 80;
  int MAX_PARSE_LENGTH = DEFAULT_MAX_PARSE_LENGTH;
  int SOCKET_TIMEOUT = DEFAULT_SOCKET_TIMEOUT;
  // The version the service offers.
  std::optional<std::string> latestVersion;
  // The processes of this run in all, the main worker included.
  int forksCount = 0;
  // New allocations requested after a block report answered "retry".
  int numberOfProxyPortRetry = 0;
};

}  // namespace qv
