// Repeater signals: reconnect, backup ping, dong, close, reset, socket-summary
// query and URL-fetch answer, as the connection manager acts on them.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CODES, encodeFrame, encodeSignal } from './fakes/frames.mjs';
import { startWsProbe } from './lib/probe.mjs';
import { startRepeater } from './lib/fixtures.mjs';


// Sends a data frame on a marker ref and waits until the probe has seen it:
// everything the repeater sent before it on that connection was handled.
async function settled(p, conn, marker) {
  conn.send(marker, CODES.DATA, Buffer.from('marker'));
  await p.waitSeam('gotTerminalData', (d) => d.ref === marker);
}

async function opened(port, extra, repeaters) {
  const rep = await startRepeater({}, port, '127.0.0.1');
  const p = startWsProbe(rep.port, extra, repeaters);
  const conn = await rep.waitForConnection(1);
  await p.waitSeam('onRepeaterConnection');
  return { rep, p, conn };
}

describe('reconnect signal', () => {
  test('a new connection to the same repeater takes over new work; the old one stays open but unattended', async () => {
    const { rep, p, conn } = await opened(0);
    conn.sendRaw(encodeFrame(CODES.RECONNECT, 0));
    const fresh = await rep.waitForConnection(2);
    assert.equal(fresh.request.query.reconnect, 'false');
    await p.waitSeam('onRepeaterConnection', () => true, { skip: 1 });
    assert.equal(conn.closed, false);

    // Frames on the new connection belong to the new repeater id; the old
    // connection still delivers under its own.
    fresh.send(5, CODES.DATA, Buffer.from('new'));
    conn.send(6, CODES.DATA, Buffer.from('old'));
    await p.waitSeam('gotTerminalData', (d) => d.ref === 5 && d.repeaterId === 1);
    await p.waitSeam('gotTerminalData', (d) => d.ref === 6 && d.repeaterId === 0);

    // When the repeater closes the old one, nothing follows.
    conn.ws.close();
    await rep.waitUntil(() => conn.closed);
    await settled(p, fresh, 77);
    assert.equal(rep.connections.length, 2);
    assert.equal(p.seams('onRepeaterDisconnection').length, 0);
  });
});

describe('backup repeaters', () => {
  test('backup pings count as pongs and only the first asks for a new allocation; dong closes connected backups only', async () => {
    const main = await startRepeater({}, 0, '127.0.0.1');
    const backup = await startRepeater({}, main.port, '127.0.0.2');
    const p = startWsProbe(main.port, ['--backup-flags', '0,1', '--settings-json', '{"repeater_ping_interval_ms":300}'], '127.0.0.1,127.0.0.2');
    const mainConn = await main.waitForConnection(1);
    const backupConn = await backup.waitForConnection(1);
    // A backup repeater's pings carry the backup code.
    const ping = await backup.waitForFrame(backupConn, (f) => f.ref === 1);
    assert.equal(ping.code, CODES.PING_BACKUP);
    assert.equal((await main.waitForFrame(mainConn, (f) => f.ref === 1)).code, CODES.PING);

    backupConn.sendRaw(encodeFrame(CODES.PING_BACKUP, 0));
    backupConn.sendRaw(encodeFrame(CODES.PING_BACKUP, 0));
    await settled(p, backupConn, 70);
    assert.equal(p.seams('getPortFromRails').length, 1);
    // No pong acknowledgement for a backup ping.
    assert.ok(!backupConn.frames.some((f) => f.code === CODES.PONG));

    // Frames to every connected repeater go to both.
    p.command('broadcast 0 17 {"url":"http://x.test"}');
    await p.waitSeam('writeToConnectedRepeater', (d) => d.result === true);
    for (const [rep, conn] of [[main, mainConn], [backup, backupConn]])
      await rep.waitForFrame(conn, (f) => f.ref === 0 && f.code === CODES.URL_FETCH);

    mainConn.sendRaw(encodeFrame(CODES.DONG, 0));
    await backup.waitUntil(() => backupConn.closed);
    await settled(p, mainConn, 71);
    assert.equal(mainConn.closed, false);
    // Closed for good: no new connection to the backup repeater.
    assert.equal(backup.connections.length, 1);
    await p.waitSeam('dropRepeaterId', (d) => d.repeaterId === 1);
  });

  test('with nothing connected, a broadcast writes nothing', async () => {
    const rep = await startRepeater();
    const p = startWsProbe(rep.port);
    const conn = await rep.waitForConnection(1);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 0, 'bye'));
    await rep.waitUntil(() => conn.closed);
    p.command('broadcast 0 17 {}');
    const r = await p.waitSeam('writeToConnectedRepeater');
    assert.equal(r.detail.result, null);
  });
});

describe('close signal', () => {
  test('a tunnelled ref is handed to local forwarding, whatever the code field holds', async () => {
    const { p, conn } = await opened(0);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 4294967295));
    conn.sendRaw(encodeSignal(CODES.CLOSE, 2 ** 31));
    await p.waitSeam('closeRefFromRepeater', (d) => d.ref === 2 ** 31);
    assert.deepEqual(
      p.seams('closeRefFromRepeater').map((s) => s.detail),
      [
        { repeaterId: 0, ref: 4294967295 },
        { repeaterId: 0, ref: 2 ** 31 },
      ],
    );
    // Too short to name a target: ignored.
    conn.sendRaw(Buffer.from([0, 0, 0, 11, 0, 0]));
    await settled(p, conn, 72);
    assert.equal(p.seams('closeRefFromRepeater').length, 2);
  });

  test('target 0 closes this repeater connection for good', async () => {
    const { rep, p, conn } = await opened(0);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 0, 'go away'));
    await rep.waitUntil(() => conn.closed);
    await p.waitSeam('dropRepeaterId');
    // Without the session's failure routine the process goes on, unconnected.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(rep.connections.length, 1);
    assert.equal(p.exitStatus, undefined);
  });

  test('target 0 with nothing else open ends the process with the repeater\'s message', async () => {
    const { p, conn } = await opened(0, ['--failure-hook']);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 0, 'Your session was ended by an administrator (\u00e9)'));
    const status = await p.waitExit();
    assert.notEqual(status.code, null);
    assert.match(p.stdout, /Your session was ended by an administrator \(\u00e9\)/);
  });
});

describe('reset signal', () => {
  test('asks for further repeaters once per messageId', async () => {
    const { p, conn } = await opened(0);
    conn.sendRaw(encodeSignal(CODES.RESET_CONNECTION, 0, '{"messageId":"m1"}'));
    conn.sendRaw(encodeSignal(CODES.RESET_CONNECTION, 0, '{"messageId":"m1"}'));
    conn.sendRaw(encodeSignal(CODES.RESET_CONNECTION, 0, '{"messageId":"m2"}'));
    conn.sendRaw(encodeSignal(CODES.RESET_CONNECTION, 0, 'not json'));
    await settled(p, conn, 73);
    assert.equal(p.seams('resetConnection').length, 2);
    await p.waitFor(/\[ERROR\] Got error .* \nfor\n not json/);
  });
});

describe('socket-summary query', () => {
  test('is answered with the summaries found, current or kept, in the order asked, each with its refId', async () => {
    const { rep, p, conn } = await opened(0, ['--summaries', '5,4294967295', '--kept-summaries', '7']);
    conn.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [7, 9, 4294967295, 5] })));
    const answer = await rep.waitForFrame(conn, (f) => f.ref === 0 && f.code === CODES.SOCKET_REF_INFO);
    assert.deepEqual(JSON.parse(answer.payload.toString('utf8')), {
      socketSummaries: [
        { error: null, refId: 7, host: 'kept-7' },
        { error: null, refId: 4294967295, host: 'current-4294967295' },
        { error: null, refId: 5, host: 'current-5' },
      ],
    });
    // Nothing found: no answer at all.
    conn.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [9, 10] })));
    conn.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, '{"no":"refs"}'));
    await settled(p, conn, 74);
    assert.equal(conn.frames.filter((f) => f.code === CODES.SOCKET_REF_INFO).length, 1);
  });
});

describe('URL-fetch answer', () => {
  test('goes to the dashboard; an unreadable one is logged and dropped', async () => {
    const { p, conn } = await opened(0);
    // The JSON text starts at byte 6, right after the code field.
    conn.sendRaw(encodeFrame(CODES.URL_FETCH, 0, Buffer.from('{"uuid":"u-1","status":200,"body":"caf\u00e9"}', 'latin1')));
    const got = await p.waitSeam('code-url-fetch');
    assert.deepEqual(got.detail, { uuid: 'u-1', status: 200, body: 'caf\u00e9' });
    // The record goes on with its members in the order the repeater sent them.
    assert.deepEqual(Object.keys(got.detail), ['uuid', 'status', 'body']);
    conn.sendRaw(encodeFrame(CODES.URL_FETCH, 0, Buffer.from('{broken')));
    await p.waitFor(/\[ERROR\] Got error .* \nfor\n \{broken/);
  });
});
