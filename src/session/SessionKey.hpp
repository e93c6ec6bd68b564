#pragma once
// The owner of the access key: one per worker, built by the Worker before
// anything that reads or changes the key. Start-up, re-configuration, the
// control interface, the dashboard and the session's own allocation answers
// (the user token) change it through `setAccessKey`; the repeater
// connections, the service requests, the checks and the forms read it.

#include "config/AccessKey.hpp"

namespace qv {

class SessionKey final : public AccessKeyDoor {
 public:
  const AccessKey& accessKey() const override { return key_; }
  void setAccessKey(AccessKey key) override { key_ = std::move(key); }

 private:
  AccessKey key_;
};

}  // namespace qv
