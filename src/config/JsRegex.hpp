#pragma once
// Host patterns are JavaScript regular expressions: whether a pattern is
// accepted follows the ECMAScript grammar (without flags, with the web
// compatibility rules browsers and script runtimes apply), and the analysis
// also measures what the safety check needs.

#include <string>
#include <string_view>

namespace qv {

struct RegexAnalysis {
  bool valid = false;
  std::string error;  // why the pattern does not compile
  // Quantifiers in the pattern ("*", "+", "?", counted repeats); a lazy
  // quantifier counts once.
  int repetitions = 0;
  // A quantifier applies to something that holds a quantifier itself.
  bool nestedRepetition = false;
};

RegexAnalysis analyseJsRegex(std::string_view pattern);

}  // namespace qv
