#pragma once
// What a page may show of a secret, and how such a text is known again when a
// page sends it back. The access key is shown as its first character, six
// "•" and its last three characters; a password as one "•" per character. A
// text that is a shown form (or the fixed mask of log lines, or the part of
// it before its first "-") is never taken as a key or a password: the secret
// it stands for stays as it is. Keys are letters, digits, "#", "_" and dots,
// so no real key holds a "•".

#include <string>
#include <string_view>

namespace qv {

// The key as a page shows it; a key too short to keep three characters
// hidden is all "•".
std::string shownKey(std::string_view key);
// The password as a page shows it: one "•" per character.
std::string shownPassword(std::string_view password);
// Whether a text sent in place of a key or password stands for the one the
// client holds.
bool isShownSecret(std::string_view text);

}  // namespace qv
