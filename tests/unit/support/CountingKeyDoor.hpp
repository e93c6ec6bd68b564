#pragma once
// The access key's door with every change counted: what a caller did to the
// key on its way, not only where it left it.

#include "config/AccessKey.hpp"

namespace qv::test {

struct CountingKeyDoor final : AccessKeyDoor {
  explicit CountingKeyDoor(AccessKeyDoor& owner) : owner(owner) {}

  const AccessKey& accessKey() const override { return owner.accessKey(); }
  void setAccessKey(AccessKey key) override {
    ++changes;
    owner.setAccessKey(std::move(key));
  }

  AccessKeyDoor& owner;
  int changes = 0;
};

}  // namespace qv::test
