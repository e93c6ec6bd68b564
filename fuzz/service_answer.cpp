// Answers of the service: the body read as a service request reads it, then
// applied as a tunnel allocation (ports, repeaters, account settings,
// numbers) and classified as a refusal. The loop never runs: the repeater
// connections the allocation asks for are created but never opened.

#include "../tests/unit/support/SessionRecorder.hpp"
#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "logging/ProcessRecords.hpp"
#include "logging/QvRequests.hpp"
#include "net/JsonText.hpp"
#include "session/PortsErrorTable.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/SessionKey.hpp"

using namespace qv;

namespace {

// The repeater connections never open: no frame reaches local forwarding.
struct NoStreams : TunnelledStreams {
  void gotTerminalData(size_t, uint32_t, std::span<const uint8_t>, RepeaterLink&) override {}
  void closeRefFromRepeater(size_t, uint32_t) override {}
  void refSendFailed(size_t, uint32_t, const boost::system::error_code&) override {}
  void dropRepeaterId(size_t) override {}
  void roomAgain(size_t) override {}
  bool hasTunnelledConnections(size_t) const override { return true; }
  std::optional<nlohmann::ordered_json> socketSummary(size_t, uint32_t) override { return std::nullopt; }
};

struct Session : ProcessRecords {
  QvRequests requests{io, analytics, cmd.commandConfigs, log};
  SessionKey keys;
  NoStreams streams;
  // No dashboard, forks, instances or diagnostics around it.
  test::SessionRecorder peers;
  QvConnectionManager session{io,
                              {settings, identity, switches, hostFilters, analytics, sessionFacts, tunnelFacts,
                               progress, repeaterConfig, cmd, process, keys},
                              log,
                              requests,
                              fatal,
                              catalogue,
                              streams,
                              peers.peers()};
  Session() {
    log.sink = [](int, std::string_view) {};
    log.verboseLogging = log.debugLogging = log.extraVerboseLogging = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::ordered_json answer;
  try {
    answer = net::parseJson<nlohmann::ordered_json>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // A few repeaters say as much as many; each would be a connection object.
  if (answer.is_object() && answer.contains("tunnelHostServers") && answer["tunnelHostServers"].is_array() &&
      answer["tunnelHostServers"].size() > 4)
    answer["tunnelHostServers"].get_ref<nlohmann::ordered_json::array_t&>().resize(4);

  for (int status : {403, 500}) {
    PortsFailure failure;
    failure.status = status;
    failure.body = answer;
    auto decision = classifyPortsError(failure, {"local.test", "test", "https://docs.test/"});
    (void)net::jsonText(nlohmann::ordered_json(decision.stateMessage));
  }
  Session s;
  (void)s.session.getQvHostPortComplete(answer);
  (void)net::jsonText(s.sessionFacts.globalSettingsApplied);
  s.session.disconnectTunnel();
  s.io.restart();
  s.io.poll();
  return 0;
}
