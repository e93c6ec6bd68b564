// A repeater that refuses every connection: retries every 3 s, at most 10,
// then the failure path; with the full protocol order the HTTP protocols are
// tried in between and count like the others.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakeRepeater } from './fakes/repeater.mjs';
import { startProbe } from './lib/probe.mjs';
import { cleanups } from './lib/fixtures.mjs';


async function refusingRepeater(host) {
  const r = await new FakeRepeater({ refuse: 503, refuseFallback: 503 }).listen(0, host);
  cleanups.push(() => r.close());
  return r;
}

function probe(rep, extra) {
  const p = startProbe(['--repeaters', '127.0.0.1', '--ws-port', String(rep.port), '--wss-port', String(rep.port), '--verbose', '4', ...extra]);
  cleanups.push(() => p.stop());
  return p;
}

// The failure path, in its order: the connection's event, the manager's log
// record, the session's failure hook.
async function failurePath(p) {
  await p.waitSeam('repeaterFailureHookFn', () => true, { timeout: 60000 });
  return p.seams().filter((s) => ['pushToTavix', 'postLogsToMurlox', 'repeaterFailureHookFn'].includes(s.name));
}

describe('retry limit', () => {
  test('a first attempt and 10 retries about 3 s apart, then the failure path', { timeout: 90000 }, async () => {
    const wsOnly = await refusingRepeater('127.0.0.1');
    const fullOrder = await refusingRepeater('127.0.0.1');
    const a = probe(wsOnly, ['--protocols', 'ws']);
    const b = probe(fullOrder, []);

    const [failA, failB] = await Promise.all([failurePath(a), failurePath(b)]);

    // Only WebSocket: eleven refused upgrades, evenly spaced.
    assert.equal(wsOnly.refused.length, 11);
    const gaps = wsOnly.refused.slice(1).map((r, i) => r.at - wsOnly.refused[i].at);
    for (const g of gaps) assert.ok(g > 2900 && g < 4500, `attempts ${gaps.join(', ')} ms apart`);
    assert.deepEqual(
      failA.map((s) => s.name),
      ['pushToTavix', 'postLogsToMurlox', 'repeaterFailureHookFn'],
    );
    assert.deepEqual(failA[0].detail, {
      message: 'Connection not established after 10 tries',
      repeater: '127.0.0.1',
      errorDetails: ['Unexpected server response: 503'],
      event_name: 'zazavaRezivu-notConnected',
    });
    assert.deepEqual(failA[1].detail, {
      record: { message: 'Connection not established after 10 tries', device: '127.0.0.1', errorDetails: ['Unexpected server response: 503'] },
      type: 'analytics_log',
      kind: 'zazavaRezivu-notConnected',
      ual: true,
    });
    assert.equal(a.seams('onRepeaterConnection').length, 0);

    // The full order: every protocol in turn, a failed attempt over the HTTP
    // fallback counted like a failed WebSocket attempt: a first attempt and
    // ten retries in all, and no connection lost, since none opened.
    const protocols = [...b.stdout.matchAll(/Resetting reconnect flag for host 127\.0\.0\.1 with protocol (\w+)/g)].map((m) => m[1]);
    assert.deepEqual(protocols, ['wss', 'ws', 'https', 'http', 'wss', 'ws', 'https', 'http', 'wss', 'ws', 'https']);
    assert.equal(fullOrder.refused.length, 3);
    assert.equal(fullOrder.refusedStreams.length, 2);
    assert.deepEqual(failB.map((s) => s.name), ['pushToTavix', 'postLogsToMurlox', 'repeaterFailureHookFn']);
    assert.ok(failB[0].detail.errorDetails.includes('Unexpected server response: 503'));
    assert.equal(b.seams('onRepeaterDisconnection').length, 0);

    // Given up: no further attempts.
    const attempts = wsOnly.refused.length;
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(wsOnly.refused.length, attempts);
    assert.match(a.stdout, /Max reconnect retry count breached on connection 127\.0\.0\.1 with protocol ws and LTI ID null/);
  });
});
