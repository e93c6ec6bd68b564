#pragma once
// The access key: one value for the key the user (or a page) gave, the local
// identifier it runs under and the credential that repeaters and the service
// see, and the one door through which it changes. The session owns the value
// (session/SessionKey); start-up, re-configuration, the control interface and
// the dashboard change it through `AccessKeyDoor::setAccessKey`, everything
// else reads it through a `const AccessKey&`.

#include <optional>
#include <string>

namespace qv {

class AccessKey {
 public:
  // No key.
  AccessKey() = default;
  // A key and the local identifier its credential carries ("" for none).
  explicit AccessKey(std::optional<std::string> key, std::string identifier = {});

  // The key as configured: what the flags, the dashboard or a page gave (the
  // start-up stores "#" where the user typed "-"). The checks, the forks'
  // arguments, the other-instance search and the masking read it.
  const std::optional<std::string>& key() const { return key_; }
  bool hasKey() const { return key_ && !key_->empty(); }
  const std::string& identifier() const { return identifier_; }
  // What repeater URLs and service requests carry: the key's repeater form
  // until an allocation's user token replaces it; empty once the control
  // interface has dropped the key it was handed.
  const std::string& credential() const { return credential_; }

  // The same key with another credential: the allocation's user token, or
  // "" when the tunnel is to forget it while the configuration keeps it.
  AccessKey withCredential(std::string credential) const;

  // Whether the key is accepted and the client ready to connect with it:
  // what the control interface's tunnel script waits for.
  bool accepted() const { return accepted_; }
  AccessKey withAccepted(bool accepted) const;

  // What a settings form shows for it: the key's shown form (its first
  // character, six "•", its last three characters), "" for an empty key or a
  // credential without a key, nothing without either. Never the key itself.
  std::optional<std::string> formValue() const;

  bool operator==(const AccessKey&) const = default;

  // The repeater's form of a key: "key", or "key-identifier" when there is
  // an identifier. The one place where the two are joined.
  static std::string repeaterForm(const std::string& key, const std::string& identifier);

 private:
  std::optional<std::string> key_;
  std::string identifier_;
  std::string credential_;
  bool accepted_ = false;
};

// Reading and changing the access key. Implemented by its owner, the
// session; whoever changes the key is given this door, whoever only reads it
// a `const AccessKey&`.
class AccessKeyDoor {
 public:
  virtual const AccessKey& accessKey() const = 0;
  // Replaces the whole value: a new key, the same key with another
  // credential, or `AccessKey()` for none.
  virtual void setAccessKey(AccessKey key) = 0;

 protected:
  ~AccessKeyDoor() = default;
};

}  // namespace qv
