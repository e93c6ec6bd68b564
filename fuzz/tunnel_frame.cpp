// Frames as a repeater sends them: the view of ref, code, payload and signal
// argument, and the one-byte-per-character texts they carry.

#include <cstdlib>

#include "FuzzInput.hpp"
#include "tunnel/TunnelFrame.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto view = FrameView::parse(bytes);
  if (!view) return 0;
  const uint32_t ref = view->ref();
  (void)classifyRef(ref);
  (void)view->signalArgument();
  const auto code = view->code();
  const auto payload = view->payload();
  if (code && encodeFrame(ref, *code, payload) != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
  // A received text and the same text sent back are the same bytes.
  for (size_t offset : {URL_FETCH_TEXT_OFFSET, SIGNAL_TEXT_OFFSET}) {
    const auto raw = view->from(offset);
    const auto text = decodeOneBytePerChar(raw);
    if (encodeOneBytePerChar(text) != std::string(raw.begin(), raw.end())) std::abort();
  }
  return 0;
}
