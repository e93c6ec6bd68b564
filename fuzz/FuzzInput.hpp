#pragma once
// What the fuzz targets share: the entry point libFuzzer calls, and a reader
// that cuts one input into the several pieces a target needs (chunks of a
// stream, arguments, a text and a choice).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qv::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : bytes_(data, size) {}

  bool empty() const { return bytes_.empty(); }
  // One byte, 0 when none is left.
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  // Everything left.
  std::span<const uint8_t> rest() {
    auto r = bytes_;
    bytes_ = {};
    return r;
  }
  std::string restText() {
    auto r = rest();
    return std::string(r.begin(), r.end());
  }
  // The pieces of the rest between `separator` bytes (so seeds stay readable
  // as text: a stream's chunks, a command line's arguments).
  std::vector<std::string> split(char separator) {
    std::vector<std::string> parts(1);
    for (uint8_t b : rest()) {
      if (static_cast<char>(b) == separator) {
        parts.emplace_back();
      } else {
        parts.back() += static_cast<char>(b);
      }
    }
    return parts;
  }

 private:
  std::span<const uint8_t> bytes_;
};

inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace qv::fuzz
