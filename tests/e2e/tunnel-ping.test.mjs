// Pings, pong acknowledgements and the pong rule that reconnects a repeater
// connection when no repeater has answered for three ping intervals.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CODES, encodeFrame } from './fakes/frames.mjs';
import { startWsProbe } from './lib/probe.mjs';
import { startRepeater } from './lib/fixtures.mjs';


const pings = (conn) => conn.frames.filter((f) => f.ref === 1 && f.code === CODES.PING);
const acks = (conn) => conn.frames.filter((f) => f.ref === 1 && f.code === CODES.PONG);
const fast = (ms) => ['--settings-json', JSON.stringify({ repeater_ping_interval_ms: ms })];

describe('pings', () => {
  test('go out every 10 s on ref 1 with no payload', { timeout: 40000 }, async () => {
    const rep = await startRepeater();
    startWsProbe(rep.port);
    const conn = await rep.waitForConnection(1);
    await rep.waitUntil(() => pings(conn).length >= 2, { timeout: 25000, what: 'two pings' });
    const [a, b] = pings(conn);
    assert.equal(a.payload.length, 0);
    const first = a.at - conn.openedAt;
    const gap = b.at - a.at;
    assert.ok(first > 9000 && first < 11500, `first ping after ${first} ms`);
    assert.ok(gap > 9000 && gap < 11500, `pings ${gap} ms apart`);
  });

  test('a pong is acknowledged once this connection has pinged, not before', async () => {
    const rep = await startRepeater();
    const p = startWsProbe(rep.port, fast(300));
    const conn = await rep.waitForConnection(1);
    await p.waitSeam('onRepeaterConnection');
    conn.sendRaw(encodeFrame(1, 0));
    conn.send(50, CODES.DATA, Buffer.from('marker'));
    await p.waitSeam('gotTerminalData', (d) => d.ref === 50);
    assert.equal(acks(conn).length, 0);
    await rep.waitUntil(() => pings(conn).length >= 1);
    conn.sendRaw(encodeFrame(1, 0));
    const ack = await rep.waitUntil(() => acks(conn)[0]);
    assert.equal(ack.payload.length, 0);
  });
});

describe('pong rule', () => {
  test('silence since the last pong for more than three intervals reconnects with reconnect=true', async () => {
    const rep = await startRepeater();
    const p = startWsProbe(rep.port, fast(250));
    const conn = await rep.waitForConnection(1);
    // Until a first pong arrives, silence forces nothing.
    await rep.waitUntil(() => pings(conn).length >= 6, { what: 'six unanswered pings' });
    assert.equal(rep.connections.length, 1);
    conn.sendRaw(encodeFrame(1, 0));
    const pongAt = Date.now();
    const second = await rep.waitForConnection(2, { timeout: 5000 });
    const after = second.openedAt - pongAt;
    assert.ok(after > 750, `reconnected ${after} ms after the pong`);
    assert.equal(second.request.query.reconnect, 'true');
    await p.waitSeam('dropRepeaterId');
    // The forced reconnect is no disconnect by the repeater.
    assert.equal(p.seams('onRepeaterDisconnection').length, 0);
    await rep.waitUntil(() => conn.closed);
  });

  test('a pong from any repeater keeps every connection alive', async () => {
    const talkative = await startRepeater({}, 0, '127.0.0.1');
    const silent = await startRepeater({}, talkative.port, '127.0.0.2');
    startWsProbe(talkative.port, fast(200), '127.0.0.1,127.0.0.2');
    const tConn = await talkative.waitForConnection(1);
    const sConn = await silent.waitForConnection(1);
    tConn.ws.on('message', (data) => {
      if (data.readUInt32BE(0) === 1 && data.readUInt16BE(4) === CODES.PING) tConn.sendRaw(encodeFrame(1, 0));
    });
    // Twelve intervals, four times the pong limit.
    await silent.waitUntil(() => pings(sConn).length >= 12, { what: 'twelve pings on the silent connection' });
    assert.equal(silent.connections.length, 1);
    assert.equal(talkative.connections.length, 1);
    assert.ok(acks(tConn).length > 0);
  });
});
