/*
 * Works on the pool's shared state: it fills the pool's manager list, keeps its set of served
 * resets and sends a frame through each connected manager in that list. Checking a reset does not
 * record it, so a caller has to add it separately.
 */
#include "tunnel/QvConnectionManagerUtils.hpp"

#include "net/JsonText.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"

namespace qv {

void QvConnectionManagerUtils::setUpNewQvRepeaterConnectionManager(const std::vector<std::string>& addresses,
                                                                   const std::vector<bool>& backupFlags) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    // The flags may be fewer than the addresses: an address past their end counts as non-backup.
    const bool backup = i < backupFlags.size() && backupFlags[i];
    auto m = pool_.makeManager(addresses[i], backup);
    m->setupNewConnection();
    pool_.repeaterConnections.push_back(std::move(m));
  }
}

std::string QvConnectionManagerUtils::resetKey(const nlohmann::json& record) {
  // Records without a messageId share the one key "undefined", so once one of them is added, each
  // later one counts as served.
  if (!record.is_object()) return "undefined";
  auto it = record.find("messageId");
  return it == record.end() ? "undefined" : net::jsonText(*it);
}

bool QvConnectionManagerUtils::checkResetConnectionAlreadyPerformed(const nlohmann::json& record) const {
  return pool_.resetConnectionPerformedSet.count(resetKey(record)) > 0;
}

void QvConnectionManagerUtils::addResetConnectionPerformed(const nlohmann::json& record) {
  pool_.resetConnectionPerformedSet.insert(resetKey(record));
}

std::optional<bool> QvConnectionManagerUtils::writeToConnectedRepeater(uint32_t ref, uint16_t code,
                                                                       std::span<const uint8_t> payload) {
  bool wrote = false;
  for (const auto& m : pool_.repeaterConnections) {
    if (!m || !m->isConnected()) continue;
    m->repeaterConnection->write(ref, code, payload);
    wrote = true;
  }
  if (!wrote) return std::nullopt;
  return true;
}

}  // namespace qv
