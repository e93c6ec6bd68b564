// The access key's one value: the repeater's form of a key, the credential
// that replaces it, and what a form shows of it.

#include "config/AccessKey.hpp"

#include <gtest/gtest.h>

#include "config/ShownSecret.hpp"
#include "logging/SecretText.hpp"

namespace qv {
namespace {

TEST(AccessKey, TheCredentialIsTheKeyWithItsIdentifierUntilReplaced) {
  const std::string six = "\u2022\u2022\u2022\u2022\u2022\u2022";
  const std::string shown = "T" + six + "p3F";
  const struct {
    AccessKey key;
    std::string credential;
    std::optional<std::string> formValue;
  } cases[] = {
      {AccessKey(), "", std::nullopt},
      {AccessKey("Tq8RmX2nWk5LcZ7hYp3F"), "Tq8RmX2nWk5LcZ7hYp3F", shown},
      {AccessKey("Tq8RmX2nWk5LcZ7hYp3F", "office"), "Tq8RmX2nWk5LcZ7hYp3F-office", shown},
      {AccessKey("Tq8RmX2nWk5LcZ7hYp3F", "nativeapp:m1"), "Tq8RmX2nWk5LcZ7hYp3F-nativeapp:m1", shown},
      // Too short to show any of it.
      {AccessKey("abc"), "abc", six},
      // Started with a local identifier and no key.
      {AccessKey(std::nullopt, "li"), "-li", ""},
      {AccessKey(""), "", ""},
      // The allocation's user token, and a credential the control interface dropped.
      {AccessKey("Tq8RmX2nWk5LcZ7hYp3F", "li").withCredential("token7"), "token7", shown},
      {AccessKey("Tq8RmX2nWk5LcZ7hYp3F", "li").withCredential(""), "", shown},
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

// What a page shows of a secret is never taken back as one: the shown
// forms, the log lines' mask and the part of it a page once kept of a key.
TEST(AccessKey, ShownFormsAreKnownAgain) {
  EXPECT_EQ(shownPassword("pw d\u00e9j\u00e0"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(shownPassword(""), "");
  const struct {
    std::string text;
    bool shown;
  } cases[] = {
      {shownKey("Tq8RmX2nWk5LcZ7hYp3F"), true},
      {shownPassword("secret"), true},
      {SECRET_MASK, true},
      {"i!$?l", true},
      {"Tq8RmX2nWk5LcZ7hYp3F", false},
      {"", false},
      {"i!$?l-htzulmcv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isShownSecret(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace qv
