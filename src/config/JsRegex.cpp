/*
 * Decides whether a pattern compiles under the JavaScript grammar and measures its repetition,
 * without building a matcher. One Reader serves one pattern: the constructor looks ahead for named
 * groups, then run descends from disjunction through term and group to the atoms, all moving the
 * shared position. The first error stops the descent. Quantifier facts travel upwards through the
 * containsRep references, which is how a repeat around another repeat is noticed. Named references
 * are collected on the way and resolved at the end.
 */
#include "config/JsRegex.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace qv {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Groups inside groups are read by recursion; patterns come from outside
// (the command line, the account's settings), so the depth is bounded far
// below what the stack holds and far above what a host pattern needs.
constexpr int MAX_GROUP_DEPTH = 256;

// A recursive-descent reader of the pattern grammar. It stops at the first
// error; `ok_` false means the pattern does not compile.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {
    // "\k" is a named reference only in patterns that declare a named group.
    for (size_t i = 0; i + 2 < p_.size(); ++i) {
      // An escaped character is skipped together with its backslash, so "\(?<a" declares no group.
      if (p_[i] == '\\') {
        ++i;
        continue;
      }
      // "(?<=" and "(?<!" open lookbehinds and do not count as named groups.
      if (p_[i] == '(' && p_[i + 1] == '?' && p_[i + 2] == '<' && i + 3 < p_.size() && p_[i + 3] != '=' &&
          p_[i + 3] != '!')
        hasNamedGroups_ = true;
    }
  }

  RegexAnalysis run() {
    bool rep = false;
    disjunction(rep);
    // At the top level the descent stops early without an error only at a ")" that no group
    // opened.
    if (ok_ && i_ < p_.size()) fail("Unmatched ')'");
    if (ok_) {
      // Checked after the whole pattern is read because a reference may stand before its group, as
      // in "\k<a>(?<a>x)".
      for (const auto& ref : namedRefs_)
        if (!names_.count(ref)) fail("Invalid named capture referenced");
    }
    out_.valid = ok_;
    return out_;
  }

 private:
  bool atEnd() const { return i_ >= p_.size(); }
  // Past the end this gives '\0', so callers can look several characters ahead without a bounds
  // check; atEnd and has tell a real end from a character.
  char peek(size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : '\0'; }
  bool has(size_t ahead) const { return i_ + ahead < p_.size(); }

  void fail(const char* why) {
    // Later failures on the way out of the recursion must not replace the first reason.
    if (!ok_) return;
    ok_ = false;
    out_.error = why;
  }

  void disjunction(bool& containsRep) {
    // Alternatives may be empty, so "a||b" and the empty pattern are accepted. A ")" is left for
    // the caller to judge.
    for (;;) {
      while (ok_ && !atEnd() && peek() != '|' && peek() != ')') term(containsRep);
      if (!ok_ || atEnd() || peek() != '|') return;
      ++i_;
    }
  }

  // "{n}", "{n,}" or "{n,m}" at the position; its length and bounds.
  struct Braced {
    size_t length;
    double min;
    double max;
  };
  std::optional<Braced> braced(size_t at) const {
    if (at >= p_.size() || p_[at] != '{') return std::nullopt;
    size_t j = at + 1;
    auto digits = [&](double& v) {
      size_t start = j;
      // A double takes any number of digits without integer overflow; very long bounds lose
      // precision but can still be compared.
      v = 0;
      while (j < p_.size() && isDigit(p_[j])) v = v * 10 + (p_[j++] - '0');
      return j > start;
    };
    double min = 0, max = 0;
    // The lower bound is required: "{,5}" is no quantifier and its brace is read as an ordinary
    // character.
    if (!digits(min)) return std::nullopt;
    max = min;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      if (!digits(max)) max = -1;  // no upper bound
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    return Braced{j + 1 - at, min, max};
  }

  bool quantifierAhead() const {
    char c = peek();
    return c == '*' || c == '+' || c == '?' || braced(i_).has_value();
  }

  // A quantifier after an atom, if there is one.
  void quantifier(bool atomHasRep, bool& containsRep) {
    char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
    } else if (auto b = braced(i_)) {
      // "a{3,2}" fails here, while "a{3,}" has max -1 and skips the comparison.
      if (b->max >= 0 && b->min > b->max) return fail("numbers out of order in {} quantifier");
      i_ += b->length;
    } else {
      // An atom without a quantifier of its own still passes on what it holds. In "((a+))*" the
      // fact climbs through both groups and the "*" then counts as nested.
      if (atomHasRep) containsRep = true;
      return;
    }
    ++out_.repetitions;
    // For "(a+)*" the inner "+" makes repetitions 1, the outer "*" makes it 2 and sets the nested
    // mark.
    if (atomHasRep) out_.nestedRepetition = true;
    containsRep = true;
    if (peek() == '?') ++i_;  // lazy
  }

  void term(bool& containsRep) {
    char c = peek();
    switch (c) {
      case '^':
      case '$':
        ++i_;
        // Anchors match a position, not text, so "^*" is an error.
        if (quantifierAhead()) fail("Nothing to repeat");
        return;
      case '*':
      case '+':
      case '?':
        return fail("Nothing to repeat");
      case '(':
        return group(containsRep);
      case '[':
        charClass();
        return quantifier(false, containsRep);
      case '\\':
        // Word boundaries are positions like the anchors; inside a class "\b" is a character and
        // goes through classAtom instead.
        if (peek(1) == 'b' || peek(1) == 'B') {
          i_ += 2;
          if (quantifierAhead()) fail("Nothing to repeat");
          return;
        }
        atomEscape();
        return quantifier(false, containsRep);
      case '{':
        // A brace that forms a full quantifier has nothing before it to repeat; any other brace is
        // a literal.
        if (braced(i_)) return fail("Nothing to repeat");
        ++i_;
        return quantifier(false, containsRep);
      default:
        ++i_;
        return quantifier(false, containsRep);
    }
  }

  void group(bool& containsRep) {
    // Tested before descending: 256 open groups are accepted, the next one fails and the recursion
    // goes no deeper.
    if (depth_ >= MAX_GROUP_DEPTH) return fail("Groups nested too deeply");
    ++i_;  // "("
    bool quantifiable = true;
    if (peek() == '?') {
      char k = peek(1);
      if (k == ':' || k == '=' || k == '!') {
        // Lookaheads stay quantifiable like plain groups, a rule of the web compatibility grammar;
        // lookbehinds do not.
        i_ += 2;
      } else if (k == '<' && (peek(2) == '=' || peek(2) == '!')) {
        i_ += 3;
        quantifiable = false;  // lookbehind
      } else if (k == '<') {
        i_ += 2;
        groupName();
        if (!ok_) return;
      } else {
        return fail("Invalid group");
      }
    }
    // A fresh flag for the content of this group, so that a repeat earlier in the same
    // alternative, as in "a+(b)*", is not taken for a nested one.
    bool inner = false;
    ++depth_;
    disjunction(inner);
    --depth_;
    if (!ok_) return;
    if (atEnd()) return fail("Unterminated group");
    ++i_;  // ")"
    if (!quantifiable) {
      if (quantifierAhead()) fail("Nothing to repeat");
      if (inner) containsRep = true;
      return;
    }
    quantifier(inner, containsRep);
  }

  // Bytes from 0x80 up are accepted without decoding, so names with non-ASCII letters pass.
  static bool isIdStart(char c) { return isAsciiLetter(c) || c == '$' || c == '_' || (c & 0x80); }
  static bool isIdPart(char c) { return isIdStart(c) || isDigit(c); }

  // Reads "name>" and returns the name; fails on an invalid one.
  std::string readName() {
    std::string name;
    while (!atEnd() && peek() != '>') {
      char c = peek();
      if (name.empty() ? !isIdStart(c) : !isIdPart(c)) break;
      name += c;
      ++i_;
    }
    if (name.empty() || atEnd() || peek() != '>') {
      fail("Invalid capture group name");
      return {};
    }
    ++i_;
    return name;
  }

  void groupName() {
    std::string name = readName();
    if (!ok_) return;
    if (!names_.insert(name).second) fail("Duplicate capture group name");
  }

  // After "\" outside a class.
  void atomEscape() {
    if (!has(1)) return fail("\\ at end of pattern");
    char c = peek(1);
    if (c == 'k' && hasNamedGroups_) {
      i_ += 2;
      // Once the pattern declares a named group, "\k" must be followed by a name in angle
      // brackets; without one it is a plain escaped "k".
      if (peek() != '<') return fail("Invalid named reference");
      ++i_;
      std::string name = readName();
      if (ok_) namedRefs_.push_back(name);
      return;
    }
    if (isDigit(c)) {
      // The whole digit run is taken as one atom. Whether it is a back reference or an octal
      // escape makes no difference to validity here.
      i_ += 1;
      while (isDigit(peek())) ++i_;
      return;
    }
    if (c == 'c') {
      // "\c" without a control letter stands for a backslash; the "c" is read next.
      i_ += isAsciiLetter(peek(2)) ? 3 : 1;
      return;
    }
    if (c == 'x') {
      // Without its hex digits "\x" is just the letter, so "\xg" is read as "x" followed by "g".
      i_ += (isHex(peek(2)) && isHex(peek(3))) ? 4 : 2;
      return;
    }
    if (c == 'u') {
      i_ += (isHex(peek(2)) && isHex(peek(3)) && isHex(peek(4)) && isHex(peek(5))) ? 6 : 2;
      return;
    }
    i_ += 2;
  }

  // One class atom; its code point, or nothing for a class escape (\d ...).
  std::optional<unsigned> classAtom() {
    if (peek() == '\\') {
      if (!has(1)) {
        fail("\\ at end of pattern");
        return std::nullopt;
      }
      char c = peek(1);
      i_ += 2;
      switch (c) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W':
          return std::nullopt;
        case 'b':
          return 8u;
        case 'f':
          return 12u;
        case 'n':
          return 10u;
        case 'r':
          return 13u;
        case 't':
          return 9u;
        case 'v':
          return 11u;
        case 'c':
          // The control code is the remainder by 32: "\cA" gives 65 % 32 = 1. Digits and "_" are
          // allowed inside a class only.
          if (isAsciiLetter(peek()) || isDigit(peek()) || peek() == '_') return static_cast<unsigned>(p_[i_++]) % 32;
          // The "c" goes back to be read as the next atom, since the backslash stands for itself.
          --i_;  // a lone "\" before "c"
          return static_cast<unsigned>('\\');
        case 'x':
          if (isHex(peek()) && isHex(peek(1))) {
            unsigned v = static_cast<unsigned>(std::stoul(std::string(p_.substr(i_, 2)), nullptr, 16));
            i_ += 2;
            return v;
          }
          return static_cast<unsigned>('x');
        case 'u':
          if (isHex(peek()) && isHex(peek(1)) && isHex(peek(2)) && isHex(peek(3))) {
            unsigned v = static_cast<unsigned>(std::stoul(std::string(p_.substr(i_, 4)), nullptr, 16));
            i_ += 4;
            return v;
          }
          return static_cast<unsigned>('u');
        case 'k':
          if (hasNamedGroups_) {
            fail("Invalid escape");
            return std::nullopt;
          }
          return static_cast<unsigned>('k');
        default:
          if (isDigit(c)) {
            unsigned v = static_cast<unsigned>(c - '0');
            // Octal digits are added while the value stays below 256: "\101" goes 1, 8, 65.
            while (isDigit(peek()) && peek() < '8' && v * 8 + static_cast<unsigned>(peek() - '0') < 256)
              v = v * 8 + static_cast<unsigned>(p_[i_++] - '0');
            return v;
          }
          // The position is already past the first byte of the escaped character, so decoding
          // starts one back.
          return codePointFrom(i_ - 1);
      }
    }
    return codePointFrom(i_);
  }

  // The character at `at` (decoding UTF-8), leaving the reader after it.
  unsigned codePointFrom(size_t at) {
    auto b = static_cast<unsigned char>(p_[at]);
    // The lead byte gives the length. 0xC3 0xA9 is a two-byte form: 0x03 shifted by six, joined
    // with 0x29, gives 0xE9. Bytes that fit no lead pattern count as one character.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    unsigned cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && at + k < p_.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(p_[at + k]) & 0x3F);
    // A sequence cut off by the end of the pattern must not move the position beyond it.
    i_ = std::min(p_.size(), at + len);
    return cp;
  }

  void charClass() {
    ++i_;  // "["
    if (peek() == '^') ++i_;
    for (;;) {
      if (atEnd()) return fail("Unterminated character class");
      // A "]" closes the class even right after "[" or "[^", so "[]" is a valid, empty class.
      if (peek() == ']') {
        ++i_;
        return;
      }
      auto from = classAtom();
      if (!ok_) return;
      // A "-" just before "]" is a literal and starts no range.
      if (peek() == '-' && has(1) && peek(1) != ']') {
        ++i_;
        auto to = classAtom();
        if (!ok_) return;
        // Only two known code points are compared: "[z-a]" fails as 122 > 97, while "[\w-a]" is
        // accepted because "\w" has no single code point.
        if (from && to && *from > *to) return fail("Range out of order in character class");
      }
    }
  }

  std::string_view p_;
  size_t i_ = 0;
  int depth_ = 0;
  bool ok_ = true;
  bool hasNamedGroups_ = false;
  std::set<std::string> names_;
  std::vector<std::string> namedRefs_;
  RegexAnalysis out_;
};

}  // namespace

RegexAnalysis analyseJsRegex(std::string_view pattern) { return Reader(pattern).run(); }

}  // namespace qv
