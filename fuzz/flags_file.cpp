// The YAML flags file ("--config-file"): its first document, the checks of
// tags, depth and aliases, and the flags it gives the worker.

#include <cstdlib>

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "config/QvConfigFileFlags.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string text = in.restText();
  if (text.size() > QvConfigFileFlags::MAX_FILE_BYTES) return 0;
  QvConfigFileFlags flags(fuzz::quietLogger());
  if (!flags.initWithText("f.yml", text, {"--config-file", "f.yml"})) return 0;
  size_t bytes = 0;
  for (const auto& arg : flags.fetchFileBinaryParameters({"-k", "K", "--config-file", "f.yml"}))
    bytes += arg.size() + 1;
  // Aliases may repeat at most a file's worth of text, so what the worker
  // gets stays within a few times the file's size.
  if (bytes > 4 * QvConfigFileFlags::MAX_FILE_BYTES) std::abort();
  return 0;
}
