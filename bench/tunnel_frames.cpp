// The per-frame work on the tunnel's hot path: building an outgoing frame in
// a reused buffer, and classifying a received one.

#include <benchmark/benchmark.h>

#include <vector>

#include "tunnel/TunnelFrame.hpp"

namespace {

void BM_EncodeDataFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> frame;
  uint32_t ref = 4000000000u;
  for (auto _ : state) {
    qv::encodeFrameInto(frame, ref++, qv::CODE_DATA, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeDataFrame)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);

void BM_ClassifyReceivedFrame(benchmark::State& state) {
  std::vector<uint8_t> frame = qv::encodeFrame(123456, qv::CODE_DATA, std::vector<uint8_t>(1024, 1));
  for (auto _ : state) {
    auto view = qv::FrameView::parse(frame);
    benchmark::DoNotOptimize(qv::isRepeaterSignal(view->ref()));
    benchmark::DoNotOptimize(view->payload().size());
  }
}
BENCHMARK(BM_ClassifyReceivedFrame);

}  // namespace
