// The settings an account enforces ("global_settings_applied" of the tunnel
// allocation): applied to the records, printed, turned into host matchers,
// and shown in the command line that forks are told about.

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "config/Masking.hpp"
#include "net/JsonText.hpp"
#include "records/CommandConfigs.hpp"
#include "records/HostFilters.hpp"
#include "records/RunIdentity.hpp"
#include "records/SessionFacts.hpp"
#include "records/TunnelSwitches.hpp"
#include "session/AccountSettings.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings =
      net::parseJson<nlohmann::ordered_json>(std::string_view(reinterpret_cast<const char*>(data), size), false);
  if (settings.is_discarded()) return 0;
  RunIdentity identity;
  TunnelSwitches switches;
  HostFilters filters;
  SessionFacts facts;
  CommandConfigs configs;
  (void)logUpdatedGSConfig(identity, switches, filters, facts, configs, fuzz::quietLogger(), settings);
  (void)net::jsonText(facts.globalSettingsApplied);
  (void)getUpdatedAndSanitizedCmdlineArgs({"--key", "k", "--include-hosts", "a.test"}, facts.globalSettingsApplied);
  return 0;
}
