// The command line: every "--" argument read by the flag table's options,
// the older forms, positionals, numbers. Arguments are separated by NUL bytes.

#include "FuzzInput.hpp"
#include "config/ArgParser.hpp"
#include "records/Settings.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ParserOptions options = CommandConfiguration(Settings{}).getConfigFromParam();
  fuzz::Input in(data, size);
  const auto args = in.split('\0');
  ParseResult parsed = parseCommandLine(args, options);
  for (const auto& [key, value] : parsed.values.items()) {
    (void)valueText(value);
    (void)parsed.text(key);
    (void)parsed.list(key);
    (void)parsed.isSet(key);
  }
  for (const auto& a : args) {
    (void)parseNumericText(a);
    (void)parseLeadingInteger(a);
  }
  return 0;
}
