#pragma once
// The records the session works with: it builds its requests from them and
// writes the allocation and the account's settings into them.

#include "config/AccessKey.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/HostFilters.hpp"
#include "records/ProcessControl.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelFacts.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv {

struct SessionRecords {
  const Settings& settings;
  const RunIdentity& identity;
  // The account's enforced settings and a refusal's force-local change these.
  TunnelSwitches& switches;
  HostFilters& hostFilters;
  const AnalyticsTags& analytics;
  // What the service told this run: the session is its one writer.
  SessionFacts& facts;
  // The tunnel's own record, handed to the repeater pool the session owns.
  TunnelFacts& tunnelFacts;
  // Read: the banner was shown, the self-update failed.
  const RunProgress& progress;
  RepeaterConfig& repeaterConfig;
  CommandLineProcessor& cmd;
  ProcessControl& process;
  // The access key: its credential goes with every request, and the
  // allocation's user token replaces it.
  AccessKeyDoor& keys;
};

}  // namespace qv
