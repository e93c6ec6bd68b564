// The access key's one value: the repeater's form of a key, the credential
// that replaces it, and what a form shows of it.

#include "config/AccessKey.hpp"

#include <gtest/gtest.h>

#include "logging/SecretText.hpp"

namespace qv {
namespace {

TEST(AccessKey, TheCredentialIsTheKeyWithItsIdentifierUntilReplaced) {
  const struct {
    AccessKey key;
    std::string credential;
    std::optional<std::string> formValue;
  } cases[] = {
      {AccessKey(), "", std::nullopt},
      {AccessKey("abc"), "abc", SECRET_MASK},
      {AccessKey("abc", "office"), "abc-office", SECRET_MASK},
      {AccessKey("abc", "nativeapp:m1"), "abc-nativeapp:m1", SECRET_MASK},
      // Started with a local identifier and no key.
      {AccessKey(std::nullopt, "li"), "-li", SECRET_MASK},
      {AccessKey(""), "", ""},
      // The allocation's user token, and a credential the control interface dropped.
      {AccessKey("abc", "li").withCredential("token7"), "token7", SECRET_MASK},
      {AccessKey("abc", "li").withCredential(""), "", SECRET_MASK},
      {AccessKey("", "li").withCredential(""), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.credential(), c.credential);
    EXPECT_EQ(c.key.formValue(), c.formValue) << c.credential;
  }
  const AccessKey replaced = AccessKey("abc", "li").withCredential("token7");
  EXPECT_EQ(replaced.key(), "abc");
  EXPECT_EQ(replaced.identifier(), "li");
  EXPECT_NE(replaced, AccessKey("abc", "li"));
}

}  // namespace
}  // namespace qv
