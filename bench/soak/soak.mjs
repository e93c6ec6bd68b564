// Soak benchmark: an hour-scale mix of tunnelled connections compressed into
// a few minutes, against the real executable, with the worker's resident
// memory and open descriptors sampled throughout. It plays the service, the
// repeater and the local servers itself and checks every byte it gets back.
//
//   node bench/soak/soak.mjs [--client PATH] [--minutes 3] [--short-per-s 100]
//       [--long 32] [--idle 300] [--sample-s 5] [--settle-s 110]
//
// The mix, all at once for the whole run:
//   short  request/answer connections (CONNECT, 200-byte request, 4 KiB
//          answer, the repeater closes the ref); 3 % go to a closed port and
//          1 % are unreadable requests, both of which must fail cleanly;
//   long   streams echoed both ways at about 256 KiB/s each for 10-40 s,
//          ended by the repeater (80 %), by the target closing (10 %) or by
//          the target resetting (10 %);
//   idle   connections that carry nothing for 20-60 s, then are closed;
// plus a reconnect signal every 30 s (new work moves to the new connection,
// the old one stays for its refs and closes after them) and a socket-summary
// query every 10 s.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.resolve(here, '../../tests/e2e');
const { WebSocketServer } = createRequire(path.join(e2e, 'package.json'))('ws');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const MINUTES = Number(option('--minutes', 3));
const SHORT_PER_S = Number(option('--short-per-s', 100));
const LONG = Number(option('--long', 32));
const IDLE = Number(option('--idle', 300));
const SAMPLE_S = Number(option('--sample-s', 5));
// The summaries of closed connections are kept 100 s for the repeater's
// queries: the settled figures are taken after that.
const SETTLE_S = Number(option('--settle-s', 110));
process.env.QV_BIN = path.resolve(option('--client', process.env.QV_BIN || path.resolve(here, '../../build/QuorvaneLocal')));

const { FakeService } = await import(path.join(e2e, 'fakes/service.mjs'));
const { CODES, encodeFrame, encodeSignal, decodeFrame, socksConnect } = await import(path.join(e2e, 'fakes/frames.mjs'));
const { install, startQv, until } = await import(path.join(e2e, 'lib/qv.mjs'));

const { DATA, END, FAILED, SOCKET_SUMMARY, CLOSE, RECONNECT, SOCKET_REF_INFO, PING } = CODES;
const KiB = 1024;
const rand = (lo, hi) => lo + Math.random() * (hi - lo);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- local servers

function listen(handler) {
  const server = net.createServer((s) => {
    s.on('error', () => {});
    handler(s);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ server, port: server.address().port })));
}

// Answers every 200-byte request with 4 KiB.
const ANSWER = crypto.randomBytes(4 * KiB);
const reqres = await listen((s) => {
  let got = 0;
  s.on('data', (d) => {
    got += d.length;
    while (got >= 200) {
      got -= 200;
      s.write(ANSWER);
    }
  });
});
// Echoes; `ends` closes once it has echoed this many bytes, `resets` resets.
const echo = await listen((s) => s.pipe(s));
const endAfter = (limit, reset) =>
  listen((s) => {
    let got = 0;
    s.on('data', (d) => {
      got += d.length;
      if (got >= limit) {
        if (reset) return s.resetAndDestroy();
        s.end(d);
        return;
      }
      s.write(d);
    });
  });
// What a target that ends or resets takes before it does.
const ENDS_AFTER = 512 * KiB;
const ends = await endAfter(ENDS_AFTER, false);
const resets = await endAfter(ENDS_AFTER, true);
const closedPort = await (async () => {
  const { server, port } = await listen(() => {});
  await new Promise((r) => server.close(r));
  return port;
})();

// ---------------------------------------------------------------- the repeater

const counts = { shortOk: 0, shortFailedAsExpected: 0, longOk: 0, longEnded: 0, idleOk: 0, wrong: 0, stuck: 0, bytes: 0 };
const problems = [];
function stuck(what) {
  counts.stuck++;
  if (problems.length < 20) problems.push(what);
}
function wrong(what) {
  counts.wrong++;
  if (problems.length < 20) problems.push(what);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
await new Promise((r) => wss.once('listening', r));
const repeaterPort = wss.address().port;
let current = null;
const connections = [];
const waitingForConnection = [];
wss.on('connection', (ws) => {
  const conn = { ws, refs: new Map(), closed: false };
  conn.send = (ref, code, payload) => ws.readyState === 1 && ws.send(encodeFrame(ref, code, payload));
  conn.sendRaw = (bytes) => ws.readyState === 1 && ws.send(bytes);
  ws.on('message', (data) => {
    const f = decodeFrame(data);
    if (f.ref === 1 && f.code === PING) return ws.send(encodeFrame(1, 0));
    if (f.ref === 0) return;
    const h = conn.refs.get(f.ref);
    if (h) h(f);
  });
  ws.on('close', () => {
    conn.closed = true;
    for (const h of conn.refs.values()) h({ code: 'lost' });
  });
  connections.push(conn);
  current = conn;
  for (const w of waitingForConnection.splice(0)) w();
});

let nextRef = 1000;
function newRef() {
  // Refs that are repeater signals are never given to a connection.
  do nextRef = (nextRef + 1) >>> 0;
  while ([1, 7, 8, 9, 11, 13, 16, 17].includes(nextRef));
  return nextRef;
}

// Opens a ref on the current connection; `on(frame)` sees every frame after
// the reply (or the failure). Resolves with {conn, ref} once answered.
function openRef(port, request = socksConnect('127.0.0.1', port)) {
  return new Promise((resolve) => {
    const conn = current;
    const ref = newRef();
    const state = { conn, ref, replied: false, failed: false, on: null };
    conn.refs.set(ref, (f) => {
      if (!state.replied && f.code === DATA) {
        state.replied = true;
        return resolve(state);
      }
      if (f.code === FAILED) {
        state.failed = true;
        if (!state.replied) return resolve(state);
      }
      if (f.code === 'lost' && !state.replied) return resolve(state);
      if (state.on) state.on(f);
    });
    conn.send(ref, DATA, request);
  });
}
function closeRef(s) {
  s.conn.sendRaw(encodeSignal(CLOSE, s.ref));
}
function forget(s) {
  s.conn.refs.delete(s.ref);
}
// Resolves once `test(frame)` holds for a frame of the ref, or the time is up.
function frameWhere(s, test, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    const before = s.on;
    s.on = (f) => {
      if (before) before(f);
      if (f.code === 'lost' || test(f)) {
        clearTimeout(timer);
        s.on = before;
        resolve(f);
      }
    };
  });
}

// ---------------------------------------------------------------- workloads

async function shortOne() {
  const kind = Math.random();
  if (kind < 0.03 || kind > 0.99) {
    const unreadable = kind > 0.99;
    const s = await openRef(closedPort, unreadable ? Buffer.from([5, 2, 0, 1, 127, 0, 0, 1, 0, 80]) : undefined);
    // The reply comes first, CODE_FAILED right behind it.
    if (!s.failed && s.replied) await frameWhere(s, (f) => f.code === FAILED, 30000);
    forget(s);
    if (s.failed) counts.shortFailedAsExpected++;
    else wrong(`ref ${s.ref}: a request that cannot connect was not failed`);
    if (!unreadable) closeRef(s);
    return;
  }
  const s = await openRef(reqres.port);
  if (!s.replied || s.failed) return wrong(`ref ${s.ref}: short connection not connected`);
  let got = 0;
  const answered = frameWhere(s, (f) => f.code === DATA && (got += f.payload.length) >= ANSWER.length, 30000);
  s.conn.send(s.ref, DATA, Buffer.alloc(200, 0x61));
  const ok = await answered;
  if (!ok || ok.code === 'lost') {
    forget(s);
    return ok ? wrong(`ref ${s.ref}: lost its repeater connection`) : stuck(`ref ${s.ref}: no answer`);
  }
  const summary = frameWhere(s, (f) => f.code === SOCKET_SUMMARY, 30000);
  closeRef(s);
  if (!(await summary)) stuck(`ref ${s.ref}: no summary after the close`);
  else counts.shortOk++;
  counts.bytes += 200 + ANSWER.length;
  forget(s);
}

async function longOne(until) {
  const how = Math.random();
  const port = how < 0.8 ? echo.port : how < 0.9 ? ends.port : resets.port;
  const s = await openRef(port);
  if (!s.replied || s.failed) return wrong(`ref ${s.ref}: long connection not connected`);
  const sent = crypto.createHash('sha256');
  const back = crypto.createHash('sha256');
  let sentBytes = 0;
  let backBytes = 0;
  let ended = false;
  let summarised = false;
  s.on = (f) => {
    if (f.code === DATA) {
      back.update(f.payload);
      backBytes += f.payload.length;
    } else if (f.code === END || f.code === 'lost') {
      ended = true;
    } else if (f.code === SOCKET_SUMMARY) {
      summarised = true;
    }
  };
  const stopAt = Math.min(until, Date.now() + rand(10000, 40000));
  // A stream to a target that ends keeps sending until the target has had
  // its share, also past the end of the load: only then must an end come.
  const ending = port !== echo.port;
  while (!ended && (Date.now() < stopAt || (ending && sentBytes < ENDS_AFTER))) {
    const chunk = crypto.randomBytes(16 * KiB);
    if (s.conn.ws.bufferedAmount < 1 << 20) {
      sent.update(chunk);
      sentBytes += chunk.length;
      s.conn.send(s.ref, DATA, chunk);
    }
    await sleep(62);
  }
  if (port === echo.port) {
    await until2(() => backBytes >= sentBytes || ended, 30000);
    if (backBytes !== sentBytes || sent.digest('hex') !== back.digest('hex')) wrong(`ref ${s.ref}: the echo differs`);
    else counts.longOk++;
    const summary = frameWhere(s, (f) => f.code === SOCKET_SUMMARY, 30000);
    closeRef(s);
    await summary;
  } else {
    // The target ends or resets after ENDS_AFTER bytes: END and a summary
    // come, then the repeater closes the ref.
    const summary = summarised || (await frameWhere(s, (f) => f.code === SOCKET_SUMMARY, 60000));
    if (!summary) stuck(`ref ${s.ref}: no summary after its target ended`);
    else counts.longEnded++;
    closeRef(s);
  }
  counts.bytes += sentBytes + backBytes;
  forget(s);
}

async function idleOne(until) {
  const s = await openRef(echo.port);
  if (!s.replied || s.failed) return wrong(`ref ${s.ref}: idle connection not connected`);
  await sleep(Math.min(rand(20000, 60000), Math.max(0, until - Date.now())));
  const summary = frameWhere(s, (f) => f.code === SOCKET_SUMMARY, 30000);
  closeRef(s);
  if (await summary) counts.idleOk++;
  else stuck(`ref ${s.ref}: idle, no summary after the close`);
  forget(s);
}

function until2(fn, ms) {
  return until(fn, { timeout: ms, interval: 20 }).catch(() => false);
}

// ---------------------------------------------------------------- the run

const service = new FakeService()
  .route('/proxy/get_forks', () => ({ forks: 1 }))
  .route('/proxy/port', () => ({
    tunnelHostServers: ['127.0.0.1'],
    backupRepeaters: [false],
    port: [repeaterPort],
    wsPort: repeaterPort,
    protocolSequence: ['ws'],
    name: 'soak',
    user_id: 1,
    lti_id: 'soak',
  }))
  .route('/send_event_internal', () => ({}))
  .route('/user/disconnect_tunnel', () => ({}));
await service.listen();

const inst = install({ quorvane_server: service.host, event_host: service.host, repeater_ping_interval_ms: 2000 });
const qv = startQv(inst, ['--key', 'soakkey0000001', '--disable-dashboard', '--disable-proxy-discovery']);
const worker = await qv.workerPid();
await new Promise((r) => (current ? r() : waitingForConnection.push(r)));

// What the worker's allocator has handed out and not had back (the control
// interface's memory snapshot): live memory, apart from what the allocator
// keeps of freed memory. NaN when the control port cannot be asked.
function heapInUseKiB() {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: 45691, path: '/memory_snapshot', agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString()).memory.heapUsed / 1024);
        } catch {
          resolve(NaN);
        }
      });
    });
    req.on('error', () => resolve(NaN));
  });
}

async function sample() {
  const status = fs.readFileSync(`/proc/${worker}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  const live = connections.reduce((n, c) => n + c.refs.size, 0);
  const fds = fs.readdirSync(`/proc/${worker}/fd`).length;
  return {
    t: 0,
    rssKiB: field('VmRSS'),
    peakKiB: field('VmHWM'),
    heapKiB: await heapInUseKiB(),
    fds,
    live,
    openRepeaterConnections: connections.filter((c) => !c.closed).length,
  };
}

// Warm-up: a little of everything, then the baseline.
await Promise.all([shortOne(), shortOne(), longOne(Date.now() + 3000)]);
await sleep(1000);
const started = Date.now();
const baseline = { ...(await sample()), t: 0 };
const endAt = started + MINUTES * 60000;
const samples = [baseline];
const stamp = (x) => ({ ...x, t: Math.round((Date.now() - started) / 1000) });
const show = (x) =>
  console.log(
    `${String(x.t).padStart(5)} s  rss ${String((x.rssKiB / 1024).toFixed(1)).padStart(6)} MiB  peak ${String((x.peakKiB / 1024).toFixed(1)).padStart(6)} MiB  heap in use ${String((x.heapKiB / 1024).toFixed(1)).padStart(6)} MiB  fds ${String(x.fds).padStart(5)}  live refs ${String(x.live).padStart(5)}  repeater conns ${x.openRepeaterConnections}`,
  );
console.log(`soak: ${MINUTES} min, ${SHORT_PER_S} short/s, ${LONG} long streams, ${IDLE} idle; worker ${worker}`);
show(baseline);

const work = [];
const keep = (count, make) => {
  const loop = async () => {
    while (Date.now() < endAt) await make(endAt);
  };
  for (let i = 0; i < count; i++) work.push(loop());
};
keep(LONG, longOne);
keep(IDLE, idleOne);
const shortTimer = setInterval(() => {
  for (let i = 0; i < SHORT_PER_S / 20; i++) work.push(shortOne());
}, 50);
const reconnectTimer = setInterval(() => current?.sendRaw(encodeFrame(RECONNECT, 0)), 30000);
const queryTimer = setInterval(
  () => current?.sendRaw(encodeSignal(SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [nextRef, nextRef - 1] }))),
  10000,
);
const sampleTimer = setInterval(async () => {
  const x = stamp(await sample());
  samples.push(x);
  show(x);
}, SAMPLE_S * 1000);

await sleep(endAt - Date.now());
clearInterval(shortTimer);
clearInterval(reconnectTimer);
clearInterval(queryTimer);
await Promise.all(work);
clearInterval(sampleTimer);
// Everything is closed: the worker settles.
// The last sample is the settled one (a sample right after another would
// count the control connection of the one before, still closing).
const settleEnd = Date.now() + SETTLE_S * 1000;
let settled = null;
do {
  await sleep(Math.max(0, Math.min(SAMPLE_S * 1000, settleEnd - Date.now())));
  settled = stamp(await sample());
  show(settled);
} while (Date.now() < settleEnd);

// Resident size under load once the kept summaries have filled their 100 s
// window (and over the second half at least): least-squares slope.
const steady = samples.filter((x) => x.t >= Math.max((MINUTES * 60) / 2, 110));
const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
const slopeOf = (key) => {
  const points = steady.filter((x) => !Number.isNaN(x[key]));
  if (points.length < 3) return NaN;
  const mt = mean(points.map((x) => x.t));
  const m = mean(points.map((x) => x[key]));
  return points.reduce((s, x) => s + (x.t - mt) * (x[key] - m), 0) / points.reduce((s, x) => s + (x.t - mt) ** 2, 0);
};
const slope = slopeOf('rssKiB');
const heapSlope = slopeOf('heapKiB');
const peak = samples.reduce((m, x) => Math.max(m, x.rssKiB), 0);
const maxFds = samples.reduce((m, x) => Math.max(m, x.fds), 0);

qv.kill('SIGINT');
const exit = await qv.waitExit(20000).catch(() => ({ code: 'did not end' }));
console.log('');
console.log('| figure | value |');
console.log('|---|---:|');
console.log(`| short connections answered / failed as they should | ${counts.shortOk} / ${counts.shortFailedAsExpected} |`);
console.log(`| long streams echoed whole / ended by their target | ${counts.longOk} / ${counts.longEnded} |`);
console.log(`| idle connections closed | ${counts.idleOk} |`);
console.log(`| wrong / stuck | ${counts.wrong} / ${counts.stuck} |`);
console.log(`| bytes through the tunnel | ${(counts.bytes / 1024 / 1024).toFixed(0)} MiB |`);
console.log(`| resident size: start / peak / settled | ${(baseline.rssKiB / 1024).toFixed(1)} / ${(peak / 1024).toFixed(1)} / ${(settled.rssKiB / 1024).toFixed(1)} MiB |`);
const perMinute = (x) => (Number.isNaN(x) ? 'n/a (run 4 minutes or more)' : `${x >= 0 ? '+' : ''}${(x * 60).toFixed(0)} KiB/min`);
console.log(`| resident size under steady load | ${perMinute(slope)} |`);
console.log(`| heap in use: start / settled | ${(baseline.heapKiB / 1024).toFixed(1)} / ${(settled.heapKiB / 1024).toFixed(1)} MiB |`);
console.log(`| heap in use under steady load | ${perMinute(heapSlope)} |`);
console.log(`| open descriptors: start / peak / settled | ${baseline.fds} / ${maxFds} / ${settled.fds} |`);
console.log(`| exit after SIGINT | ${exit.code} |`);
for (const p of problems) console.log(`problem: ${p}`);

wss.close();
for (const s of [reqres, echo, ends, resets]) s.server.close();
await service.close();
inst.cleanup();
process.exit(counts.wrong || exit.code !== 0 ? 1 : 0);
