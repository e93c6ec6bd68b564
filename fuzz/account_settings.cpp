// The settings an account enforces ("global_settings_applied" of the tunnel
// allocation): applied to the records, printed, turned into host matchers,
// and shown in the command line that forks are told about.

#include "FuzzInput.hpp"
#include "FuzzLog.hpp"
#include "config/Masking.hpp"
#include "net/JsonText.hpp"
#include "records/CommandConfigs.hpp"
#include "records/QvGlobal.hpp"
#include "session/AccountSettings.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings =
      net::parseJson<nlohmann::ordered_json>(std::string_view(reinterpret_cast<const char*>(data), size), false);
  if (settings.is_discarded()) return 0;
  QvGlobal global;
  CommandConfigs configs;
  (void)logUpdatedGSConfig(global, configs, fuzz::quietLogger(), settings);
  (void)net::jsonText(global.globalSettingsApplied);
  (void)getUpdatedAndSanitizedCmdlineArgs({"--key", "k", "--include-hosts", "a.test"}, global.globalSettingsApplied);
  return 0;
}
