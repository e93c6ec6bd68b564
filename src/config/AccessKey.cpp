#include "config/AccessKey.hpp"

#include "logging/SecretText.hpp"

namespace qv {

AccessKey::AccessKey(std::optional<std::string> key, std::string identifier)
    : key_(std::move(key)),
      identifier_(std::move(identifier)),
      credential_(repeaterForm(key_.value_or(""), identifier_)) {}

AccessKey AccessKey::withCredential(std::string credential) const {
  AccessKey copy = *this;
  copy.credential_ = std::move(credential);
  return copy;
}

std::optional<std::string> AccessKey::formValue() const {
  if (!credential_.empty()) return std::string(SECRET_MASK);
  if (!key_) return std::nullopt;
  return key_->empty() ? std::string() : std::string(SECRET_MASK);
}

std::string AccessKey::repeaterForm(const std::string& key, const std::string& identifier) {
  return identifier.empty() ? key : key + "-" + identifier;
}

}  // namespace qv
