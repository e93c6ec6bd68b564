#pragma once
// The records the session works with: it builds its requests from them and
// writes the allocation and the account's settings into them.

#include "config/AccessKey.hpp"
#include "records/CommandConfigs.hpp"
#include "records/ProcessControl.hpp"
#include "records/QvGlobal.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/Settings.hpp"

namespace qv {

struct SessionRecords {
  const Settings& settings;
  QvGlobal& global;
  RepeaterConfig& repeaterConfig;
  CommandLineProcessor& cmd;
  ProcessControl& process;
  // The access key: its credential goes with every request, and the
  // allocation's user token replaces it.
  AccessKeyDoor& keys;
};

}  // namespace qv
