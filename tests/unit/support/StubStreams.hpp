#pragma once
// Local forwarding as seen from the tunnel, for tests of the tunnel and the
// session without it: frames go nowhere, nothing is kept, and a retired
// connection is taken to have work on it until the repeater closes it. A
// test that watches a call sets its function.

#include <functional>

#include "tunnel/TunnelledStreams.hpp"

namespace qv::test {

class StubStreams : public TunnelledStreams {
 public:
  std::function<void(size_t repeaterId, uint32_t ref, const boost::system::error_code& code)> onRefSendFailed;

  void gotTerminalData(size_t, uint32_t, std::span<const uint8_t>, RepeaterLink&) override {}
  void closeRefFromRepeater(size_t, uint32_t) override {}
  void refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) override {
    if (onRefSendFailed) onRefSendFailed(repeaterId, ref, code);
  }
  void dropRepeaterId(size_t) override {}
  void roomAgain(size_t) override {}
  bool hasTunnelledConnections(size_t) const override { return true; }
  std::optional<nlohmann::ordered_json> socketSummary(size_t, uint32_t) override { return std::nullopt; }
};

}  // namespace qv::test
