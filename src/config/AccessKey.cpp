/*
 * Builds access key values and derives changed copies of them; an existing value is never altered
 * in place, so a change takes effect once its owner stores the copy.
 */
#include "config/AccessKey.hpp"

#include "config/ShownSecret.hpp"

namespace qv {

// credential_ is computed from the stored members, because the parameters are already moved from;
// the class must keep declaring it last of the three.
AccessKey::AccessKey(std::optional<std::string> key, std::string identifier)
    : key_(std::move(key)),
      identifier_(std::move(identifier)),
      credential_(repeaterForm(key_.value_or(""), identifier_)) {}

AccessKey AccessKey::withCredential(std::string credential) const {
  AccessKey copy = *this;
  copy.credential_ = std::move(credential);
  return copy;
}

AccessKey AccessKey::withAccepted(bool accepted) const {
  AccessKey copy = *this;
  copy.accepted_ = accepted;
  return copy;
}

std::optional<std::string> AccessKey::formValue() const {
  if (hasKey()) return shownKey(*key_);
  if (key_ || !credential_.empty()) return std::string();
  return std::nullopt;
}

std::string AccessKey::repeaterForm(const std::string& key, const std::string& identifier) {
  return identifier.empty() ? key : key + "-" + identifier;
}

}  // namespace qv
