#include "config/ShownSecret.hpp"

#include "logging/SecretText.hpp"

namespace qv {

namespace {

constexpr std::string_view BULLET = "\u2022";
// Below this length the first and last characters would give most of the key away.
constexpr size_t SHOWN_KEY_MIN_LENGTH = 8;

}  // namespace

std::string shownKey(std::string_view key) {
  std::string shown;
  for (int i = 0; i < 6; ++i) shown += BULLET;
  if (key.size() < SHOWN_KEY_MIN_LENGTH) return shown;
  return std::string(key.substr(0, 1)) + shown + std::string(key.substr(key.size() - 3));
}

std::string shownPassword(std::string_view password) {
  std::string shown;
  for (unsigned char c : password) {
    // One per character: the continuation bytes of a UTF-8 character add none.
    if ((c & 0xC0) != 0x80) shown += BULLET;
  }
  return shown;
}

bool isShownSecret(std::string_view text) {
  const std::string_view mask = SECRET_MASK;
  return text.find(BULLET) != std::string_view::npos || text == mask || text == mask.substr(0, mask.find('-'));
}

}  // namespace qv
