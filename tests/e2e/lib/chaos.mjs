// What the fault tests share: the executable started against a fake service
// whose allocation names fake repeaters, transfers whose bytes are checked
// end to end, and the worker's memory and descriptors read from /proc.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { CODES, socksConnect } from '../fakes/frames.mjs';
import { FakeRepeater } from '../fakes/repeater.mjs';
import { FakeService } from '../fakes/service.mjs';
import { cleanups, running } from './fixtures.mjs';
import { delay, install, startQv, until } from './qv.mjs';

export const QUIET = ['--key', 'e2echaoskey1', '--disable-dashboard', '--disable-proxy-discovery'];

export async function repeater(opts = {}, port = 0, host = '127.0.0.1') {
  const r = await new FakeRepeater({ perMessageDeflate: false, ...opts }).listen(port, host);
  cleanups.push(() => r.close());
  return r;
}

export async function service(routes = {}) {
  const s = new FakeService();
  for (const [p, h] of Object.entries(routes)) s.route(p, h);
  await s.listen();
  cleanups.push(() => s.close());
  return s;
}

// The allocation for repeaters on `hosts`, all on `port`.
export function allocation(port, hosts = ['127.0.0.1'], extra = {}) {
  return {
    tunnelHostServers: hosts,
    backupRepeaters: hosts.map(() => false),
    port: [port],
    wsPort: port,
    protocolSequence: ['ws'],
    name: 'acct',
    user_id: 77,
    lti_id: 'lti-chaos',
    ...extra,
  };
}

// The executable with its service at `svc` (which also takes its events);
// resolves once the worker runs, or with no worker once the process ended
// (a worker that ends at once may come and go between two looks).
export async function startClient(svc, { args = [], settings = {} } = {}) {
  const inst = install({ quorvane_server: svc.host, event_host: svc.host, ...settings });
  cleanups.push(() => inst.cleanup());
  const qv = startQv(inst, [...QUIET, ...args]);
  running.push(qv);
  const found = qv.workerPid();
  found.catch(() => {});
  const worker = await Promise.race([found, qv.exited.then(() => null)]);
  return { qv, worker };
}

// ---------------------------------------------------------------- the worker's resources

function statusField(pid, field) {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(field + ':'));
  return line ? Number(line.split(/\s+/)[1]) : NaN;
}

export function resources(pid) {
  return {
    rssKiB: statusField(pid, 'VmRSS'),
    peakKiB: statusField(pid, 'VmHWM'),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// Under the address sanitizer freed memory is held back: sizes mean little.
export function sanitized(pid) {
  return fs.readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libasan');
}

// Waits until the worker is back near `baseline`: its descriptors at most
// as many, its resident size within `marginKiB`.
export async function backToBaseline(pid, baseline, { marginKiB = 24 * 1024, timeout = 15000 } = {}) {
  const checkMemory = !sanitized(pid);
  let now;
  try {
    await until(
      () => {
        now = resources(pid);
        return now.fds <= baseline.fds && (!checkMemory || now.rssKiB <= baseline.rssKiB + marginKiB);
      },
      { timeout, interval: 100, what: 'the worker back at its baseline' },
    );
  } catch {
    assert.fail(`worker not back at its baseline: ${JSON.stringify(now)} against ${JSON.stringify(baseline)}`);
  }
  return now;
}

// ---------------------------------------------------------------- targets and transfers

// A local server that echoes and keeps what it received; `hold()` stops its
// reading (`held` from the start), `release()` resumes it, `resetAfter`
// resets a connection once that many bytes came.
export async function echoTarget({ host = '127.0.0.1', held = false, resetAfter = Infinity } = {}) {
  const sockets = new Set();
  const t = {
    received: [],
    bytes: 0,
    ended: 0,
    held,
    receivedBytes: () => Buffer.concat(t.received),
    hold: () => {
      t.held = true;
      sockets.forEach((s) => s.pause());
    },
    release: () => {
      t.held = false;
      sockets.forEach((s) => s.resume());
    },
  };
  t.server = net.createServer((s) => {
    sockets.add(s);
    if (t.held) s.pause();
    s.on('data', (d) => {
      t.received.push(d);
      t.bytes += d.length;
      if (t.bytes >= resetAfter) return s.resetAndDestroy();
      s.write(d);
    });
    s.on('error', () => {});
    s.on('end', () => s.end());
    s.on('close', () => {
      t.ended++;
      sockets.delete(s);
    });
  });
  await new Promise((r) => t.server.listen(0, host, r));
  t.port = t.server.address().port;
  cleanups.push(() => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => t.server.close(r));
  });
  return t;
}

// Opens a ref to the target and waits for the reply.
export async function openRef(rep, conn, ref, port) {
  conn.send(ref, CODES.DATA, socksConnect('127.0.0.1', port));
  await rep.waitUntil(() => conn.frames.some((f) => f.ref === ref), { what: `the reply on ref ${ref}` });
  const first = conn.frames.find((f) => f.ref === ref);
  assert.equal(first.code, CODES.DATA);
}

// The data frames' payloads after the reply, joined.
export function echoed(conn, ref) {
  return Buffer.concat(
    conn.frames
      .filter((f) => f.ref === ref && f.code === CODES.DATA)
      .slice(1)
      .map((f) => f.payload),
  );
}

export function echoedLength(conn, ref) {
  let n = -10;
  for (const f of conn.frames) if (f.ref === ref && f.code === CODES.DATA) n += f.payload.length;
  return Math.max(n, 0);
}

export function frameCodes(conn, ref) {
  return conn.frames.filter((f) => f.ref === ref).map((f) => f.code);
}

export function summaries(conn, ref) {
  return conn.frames.filter((f) => f.ref === ref && f.code === CODES.SOCKET_SUMMARY).map((f) => JSON.parse(f.payload));
}

// Sends `bytes` on the ref in frames of `frame` bytes, keeping at most a
// few MB queued on the repeater's side; stops early when the connection
// goes. Resolves with the number of bytes sent.
export async function pump(conn, ref, bytes, { frame = 64 * 1024, queued = 4 << 20, until: stop = () => false } = {}) {
  let sent = 0;
  while (sent < bytes.length) {
    if (conn.closed || stop()) break;
    if (conn.ws.bufferedAmount > queued) {
      await delay(2);
      continue;
    }
    const chunk = bytes.subarray(sent, sent + frame);
    conn.send(ref, CODES.DATA, chunk);
    sent += chunk.length;
    if ((sent / frame) % 16 === 0) await new Promise((r) => setImmediate(r));
  }
  return sent;
}

export function sha(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

// A transfer that must survive: everything comes back, in order.
export async function assertEchoed(rep, conn, ref, bytes, { timeout = 60000 } = {}) {
  await rep.waitUntil(() => echoedLength(conn, ref) >= bytes.length, { timeout, what: `the echo on ref ${ref}` });
  const back = echoed(conn, ref);
  assert.equal(back.length, bytes.length, `ref ${ref}`);
  assert.equal(sha(back), sha(bytes), `ref ${ref}: the bytes came back out of order or changed`);
}

// Bytes that reached a target are a prefix of what was sent, in order.
export function assertPrefix(received, sent, what) {
  assert.ok(received.length <= sent.length, `${what}: more arrived than was sent`);
  assert.ok(received.equals(sent.subarray(0, received.length)), `${what}: what arrived is not what was sent, in order`);
}
