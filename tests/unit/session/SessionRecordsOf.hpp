#pragma once
// A test worker's records as the session is given them, with a key owner of
// the test's own.

#include "../logging/TestContext.hpp"
#include "session/SessionRecords.hpp"

namespace qv::test {

inline SessionRecords sessionRecordsOf(TestContext& t, AccessKeyDoor& keys) {
  return {t.settings,    t.identity, t.switches,       t.hostFilters, t.analytics, t.sessionFacts,
          t.tunnelFacts, t.progress, t.repeaterConfig, t.cmd,         t.process,   keys};
}

}  // namespace qv::test
