// Signals from a repeater (pong, reconnect, backup ping, dong, close, reset,
// socket-ref info, URL-fetch answer) reaching a pool with one repeater.
// The first byte picks the signal; the rest is the frame after its ref.

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "net/JsonText.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "records/TunnelFacts.hpp"
#include "records/TunnelSwitches.hpp"
#include "tunnel/RepeaterPool.hpp"
#include "tunnel/TunnelFrame.hpp"

using namespace qv;

namespace {

// Local forwarding as the signals see it: summaries of the even refs.
struct Streams : TunnelledStreams {
  void gotTerminalData(size_t, uint32_t, std::span<const uint8_t>, RepeaterLink&) override {}
  void closeRefFromRepeater(size_t, uint32_t) override {}
  void refSendFailed(size_t, uint32_t, const boost::system::error_code&) override {}
  void dropRepeaterId(size_t) override {}
  void roomAgain(size_t) override {}
  bool hasTunnelledConnections(size_t) const override { return false; }
  std::optional<nlohmann::ordered_json> socketSummary(size_t, uint32_t ref) override {
    if (ref % 2) return std::nullopt;
    return nlohmann::ordered_json{{"host", "h"}, {"port", ref}};
  }
};

// The session as the signals see it: a close signal that leaves nothing open
// would end the process with its text; the rest does nothing. Texts and
// answers are written out as the real ones would be.
struct Peers : TunnelSession, TunnelTelemetry, UrlFetchAnswers {
  void onRepeaterConnection() override {}
  void onRepeaterDisconnection() override {}
  void resetConnection() override {}
  void requestAllocation() override {}
  void repeaterFailureHookFn() override {}
  void closedByRepeater(std::string message) override { (void)net::jsonText(nlohmann::json(message)); }
  void pushToTavix(nlohmann::ordered_json) override {}
  void postLogsToMurlox(nlohmann::ordered_json, std::string, std::string, bool) override {}
  void urlFetchAnswered(const nlohmann::ordered_json& answer) override { (void)net::jsonText(answer); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  static const uint32_t SIGNALS[] = {REF_PING,
                                     CODE_PING_BACKUP,
                                     CODE_DONG,
                                     CODE_RECONNECT,
                                     CODE_CLOSE,
                                     CODE_RESET_CONNECTION,
                                     CODE_SOCKET_REF_INFO,
                                     CODE_URL_FETCH};
  fuzz::Input in(data, size);
  const uint32_t ref = SIGNALS[in.byte() % std::size(SIGNALS)];

  RunIdentity identity;
  TunnelSwitches switches;
  SessionFacts facts;
  TunnelFacts tunnelFacts;
  RepeaterConfig config;
  const AccessKey key;
  Streams streams;
  Peers peers;
  RepeaterPool pool(io, {}, config, key, identity, switches, facts, tunnelFacts, fuzz::quietLogger(), streams,
                    {peers, directRepeaterRoutes(), peers, peers});
  pool.repeaterConnections.push_back(pool.makeManager("r1", false));

  std::vector<uint8_t> frame(HEADER_SIZE);
  writeFrameHeader(frame.data(), ref, 0);
  frame.resize(REF_SIZE);  // the input gives the rest, code bytes included
  auto rest = in.rest();
  frame.insert(frame.end(), rest.begin(), rest.end());
  pool.gotTerminalData(0, frame);
  // Twice: the second reset with the same messageId must do nothing new.
  pool.gotTerminalData(0, frame);
  pool.repeaterConnections.clear();
  io.restart();
  io.poll();
  return 0;
}
