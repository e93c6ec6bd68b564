// Certificate bundles: the single PEM certificates of a text.

#include <cstdlib>
#include <stdexcept>

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "netenv/CaCertificates.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& cert : splitCa(std::string(reinterpret_cast<const char*>(data), size), fuzz::quietLogger()))
      if (cert.find("-END CERTIFICATE-") == std::string::npos) std::abort();
  } catch (const std::runtime_error&) {
    // A text without PEM markers.
  }
  return 0;
}
