#pragma once
// The re-configurable settings as one value: copies of config's records and
// of the access key. A change from outside (the dashboard's configure
// request) is built and checked on a draft and then taken at once
// (`CommandReconfiguration::commit`), or dropped with nothing of it seen.

#include "config/AccessKey.hpp"
#include "records/CommandConfigs.hpp"
#include "records/HostFilters.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv {

struct SettingsDraft {
  TunnelSwitches switches;
  HostFilters hostFilters;
  CommandLineProcessor cmd;
  RepeaterConfig repeaterConfig;
  AccessKey key;
};

}  // namespace qv
