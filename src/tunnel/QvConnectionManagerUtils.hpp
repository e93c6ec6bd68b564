#pragma once
// Creates repeater connection managers, remembers which reset requests were
// already served, and writes a frame to every connected repeater.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

class RepeaterPool;

class QvConnectionManagerUtils {
 public:
  explicit QvConnectionManagerUtils(RepeaterPool& pool) : pool_(pool) {}

  // One manager per address, appended to the pool with the next repeater id
  // and the backup flag at the same index; each starts connecting at once.
  void setUpNewQvRepeaterConnectionManager(const std::vector<std::string>& addresses,
                                           const std::vector<bool>& backupFlags);

  // Whether the record's `messageId` was already served; and remembering it.
  bool checkResetConnectionAlreadyPerformed(const nlohmann::json& record) const;
  void addResetConnectionPerformed(const nlohmann::json& record);
  // The key a value takes in the served set.
  static std::string resetKey(const nlohmann::json& record);

  // Writes the frame through every connected manager, in list order: true
  // when at least one took it, nothing when none did.
  std::optional<bool> writeToConnectedRepeater(uint32_t ref, uint16_t code, std::span<const uint8_t> payload = {});

  // The request the service-request back-off repeats, with its callbacks:
  // the request is run again with the success callback and the update entry
  // registered here (the error callback is always the session's own).
  using RetrySuccess = std::function<void()>;
  using RetryUpdate = std::function<void(std::function<void()> continuation)>;
  std::function<void(RetrySuccess success, RetryUpdate update)> retryConnectionFunction;
  RetrySuccess retryConnectionSuccessCallback;
  RetryUpdate retryConnectionUpdateCallback;

 private:
  RepeaterPool& pool_;
};

}  // namespace qv
