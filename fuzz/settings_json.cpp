// The JSON settings file next to the executable.

#include "FuzzInput.hpp"
#include "records/Settings.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings s;
  (void)s.applyJson(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
