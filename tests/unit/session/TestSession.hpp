#pragma once
// A session on a test context: its key, its request transport (the
// context's), local forwarding stubbed out and the rest of the worker
// recorded (`SessionRecorder`).

#include "../logging/TestContext.hpp"
#include "../support/SessionRecorder.hpp"
#include "../support/StubStreams.hpp"
#include "SessionRecordsOf.hpp"
#include "logging/QvRequests.hpp"
#include "session/QvConnectionManager.hpp"
#include "session/SessionKey.hpp"

namespace qv::test {

struct TestSession {
  SessionKey keys;
  QvRequests requests;
  StubStreams streams;
  SessionRecorder peers;
  QvConnectionManager session;

  explicit TestSession(TestContext& t)
      : requests(t.io, t.analytics, t.cmd.commandConfigs, t.log),
        session(t.io, sessionRecordsOf(t, keys), t.log, requests, t.fatal, t.catalogue, streams, peers.peers()) {
    t.ctx.requests = &requests;
  }
};

}  // namespace qv::test
