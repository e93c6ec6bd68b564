// Repeater connections over WebSocket: the upgrade request, the protocol
// order, the host announcement, frames of tunnelled connections and the
// immediate reopen after the repeater closes a connection.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CODES, encodeFrame } from './fakes/frames.mjs';
import { startProbe } from './lib/probe.mjs';
import { cleanups, startRepeater } from './lib/fixtures.mjs';


function probe(rep, extra = []) {
  const p = startProbe(['--repeaters', '127.0.0.1', '--ws-port', String(rep.port), '--wss-port', String(rep.port), ...extra]);
  cleanups.push(() => p.stop());
  return p;
}

// Only these headers: no Origin, no subprotocol, nothing of our own.
const UPGRADE_HEADERS = ['connection', 'host', 'sec-websocket-extensions', 'sec-websocket-key', 'sec-websocket-version', 'upgrade'];

describe('opening a repeater connection', () => {
  test('the first protocol fails against a plain repeater, the next one opens with the upgrade request the repeater expects', async () => {
    const rep = await startRepeater();
    const p = probe(rep, ['--key', 'k3y-local1', '--user-id', '4711', '--verbose', '1']);
    const conn = await rep.waitForConnection(1);
    const req = conn.request;
    assert.equal(req.path, '/ws/k3y-local1/8.9/10.22.1/4711');
    assert.deepEqual(req.query, { reconnect: 'false' });
    assert.deepEqual(Object.keys(req.headers).sort(), UPGRADE_HEADERS);
    assert.equal(req.headers['sec-websocket-version'], '13');
    assert.match(req.headers['sec-websocket-extensions'], /^permessage-deflate/);
    assert.equal(req.headers.host, `127.0.0.1:${rep.port}`);
    // "wss" came first and failed: the TLS attempt never reached the upgrade.
    await p.waitFor('Error in establishing connection.');
    assert.equal(rep.upgrades.length, 1);
    await p.waitSeam('onRepeaterConnection');
  });

  test('path segments that would break the URL are percent-encoded; ordinary ones pass unchanged', async () => {
    const rep = await startRepeater();
    probe(rep, ['--protocols', 'ws', '--key', 'a#b/c?d%e f', '--user-id', 'u-1_x.y~z']);
    const conn = await rep.waitForConnection(1);
    assert.equal(conn.request.url, '/ws/a%23b%2Fc%3Fd%25e%20f/8.9/10.22.1/u-1_x.y~z?reconnect=false');
  });
});

describe('host announcement', () => {
  const cases = [
    { name: 'host-only lists the local hosts', args: ['--host-only', '--local-hosts', 'a.test:80,b.test:8443'], code: CODES.CONTROL, text: 'a.test:80,b.test:8443' },
    { name: 'force-local wins over everything', args: ['--force-local', '--host-only', '--forward-specific', '--local-hosts', 'a.test:80'], code: CODES.CONTROL, text: '*.*' },
    { name: 'specific hosts use their own code', args: ['--forward-specific', '--local-hosts', 'x.test:80,x.test:443'], code: CODES.FORWARD_SPECIFIC_HOSTS, text: 'x.test:80,x.test:443' },
    { name: 'folder testing in host-only mode names the folder host alone', args: ['--host-only', '--folder', 'acme.quorvane.test', '--local-hosts', 'acme.quorvane.test:80,y.test:443'], code: CODES.CONTROL, text: 'acme.quorvane.test:80' },
    {
      name: 'folder testing with specific hosts adds the hosts after the folder server',
      args: ['--forward-specific', '--folder', 'acme.quorvane.test', '--local-hosts', 'localhost:45692,y.test:80,y.test:443'],
      code: CODES.FORWARD_SPECIFIC_HOSTS,
      text: 'acme.quorvane.test:80,y.test:80,y.test:443',
    },
    { name: 'Latin-1 host names travel one byte per character', args: ['--host-only', '--local-hosts', 'caf\u00e9.test:80'], code: CODES.CONTROL, bytes: Buffer.from('caf\u00e9.test:80', 'latin1') },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const rep = await startRepeater();
      probe(rep, ['--protocols', 'ws', ...c.args]);
      const conn = await rep.waitForConnection(1);
      const first = await rep.waitUntil(() => conn.frames[0]);
      assert.equal(first.ref, 0);
      assert.equal(first.code, c.code);
      if (c.bytes) assert.deepEqual(first.payload, c.bytes);
      else assert.equal(first.payload.toString('latin1'), c.text);
    });
  }

  test('nothing is announced when every host is forwarded the ordinary way; the first frame is a ping', async () => {
    const rep = await startRepeater();
    probe(rep, ['--protocols', 'ws', '--settings-json', '{"repeater_ping_interval_ms":200}', '--local-hosts', 'a.test:80']);
    const conn = await rep.waitForConnection(1);
    const first = await rep.waitUntil(() => conn.frames[0]);
    assert.deepEqual([first.ref, first.code, first.payload.length], [1, CODES.PING, 0]);
  });
});

describe('an open connection', () => {
  test('frames are handed on by repeater id and ref, whatever their code, and answers keep the ref', async () => {
    const rep = await startRepeater();
    const p = probe(rep, ['--protocols', 'ws', '--echo']);
    const conn = await rep.waitForConnection(1);
    await p.waitSeam('onRepeaterConnection');
    const refs = [0, 2, 3, 4, 15, 2 ** 31, 2 ** 32 - 1];
    for (const ref of refs) conn.send(ref, ref === 15 ? CODES.PONG : CODES.DATA, Buffer.from(`chunk-${ref}`));
    // A payload large enough to be compressed, and one of a single byte.
    const big = Buffer.alloc(200000, 'x');
    conn.send(12345, CODES.DATA, big);
    conn.sendRaw(encodeFrame(99, CODES.DATA, Buffer.from([0xff])));
    await p.waitSeam('gotTerminalData', (d) => d.ref === 99);
    const got = p.seams('gotTerminalData').map((s) => s.detail);
    assert.deepEqual(
      got.slice(0, refs.length).map((d) => [d.repeaterId, d.ref, d.payload]),
      refs.map((r) => [0, r, `chunk-${r}`]),
    );
    assert.equal(got[refs.length].length, big.length);
    assert.deepEqual([got[refs.length + 1].length, got[refs.length + 1].payload], [1, '\u00ff']);
    const echoes = await rep.waitUntil(() => {
      const e = conn.frames.filter((f) => f.code === CODES.DATA && f.ref !== 0);
      return e.length >= refs.length + 1 && e;
    });
    assert.deepEqual(
      echoes.slice(0, refs.length - 1).map((f) => [f.ref, f.payload.toString()]),
      refs.filter((r) => r !== 0).map((r) => [r, `chunk-${r}`]),
    );
    assert.ok(echoes.every((f) => f.isBinary));
  });

  test('a connection the repeater closes is reopened at once, counted as a disconnect, and announces again', async () => {
    const rep = await startRepeater();
    const p = probe(rep, ['--protocols', 'ws', '--host-only', '--local-hosts', 'a.test:80']);
    const first = await rep.waitForConnection(1);
    await rep.waitUntil(() => first.frames[0]);
    first.ws.close(1000, 'bye');
    const second = await rep.waitForConnection(2);
    assert.ok(second.openedAt - first.closedAt < 2000, `reopened after ${second.openedAt - first.closedAt} ms`);
    assert.equal(second.request.query.reconnect, 'false');
    const announce = await rep.waitUntil(() => second.frames[0]);
    assert.equal(announce.payload.toString(), 'a.test:80');
    await p.waitSeam('onRepeaterConnection', () => true, { skip: 1 });
    assert.equal(p.seams('onRepeaterDisconnection').length, 1);

    // A lost network connection counts the same way.
    second.ws.terminate();
    await rep.waitForConnection(3);
    await p.waitSeam('onRepeaterDisconnection', () => true, { skip: 1 });
  });

  test('a repeater that breaks the protocol on an open connection gets a fresh connection', async () => {
    const rep = await startRepeater();
    const p = probe(rep, ['--protocols', 'ws', '--verbose', '1']);
    const conn = await rep.waitForConnection(1);
    await p.waitSeam('onRepeaterConnection');
    // An unmasked frame with a reserved opcode.
    conn.ws._socket.write(Buffer.from([0x83, 0x00]));
    await rep.waitForConnection(2);
    await p.waitFor('Connection got severed.');
  });
});
