// Running out of descriptors: the worker raises its soft open-file limit to
// the hard one at start; once even that is reached, its listeners wait
// instead of spinning (the waiting connection keeps the listening socket
// readable), tunnelled connections already open keep flowing, and the
// listeners answer again once connections close.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { before, test } from 'node:test';
import { CODES, socksConnect } from './fakes/frames.mjs';
import { echoServer } from './fakes/targets.mjs';
import { cleanups, serviceFor, startRepeater } from './lib/fixtures.mjs';
import { QvProcess, delay, install, until } from './lib/qv.mjs';
import { refCodes, refData, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END } = CODES;
const FOLDER_HOST = 'acct.quorvane.test';
const FOLDER_PORT = 45692;
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

let rep;
let conn;
let qv;
let worker;
let nextRef = 700;

// Started with a soft limit below its hard one, as a desktop session starts
// programs.
const SOFT = 256;
const HARD = 4096;

before(async () => {
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-fds-'));
  cleanups.push(() => fs.rmSync(site, { recursive: true, force: true }));
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><h1>still here</h1>');

  rep = await startRepeater();
  const svc = await serviceFor(rep);
  const inst = install({ quorvane_server: svc.host, service_domain: 'quorvane.test' });
  cleanups.push(() => inst.cleanup());
  const env = { ...process.env };
  delete env.QUORVANE_PARENT_PID;
  const args = ['--key', 'e2efdskey0001', '--folder', site, '--disable-dashboard', '--disable-proxy-discovery'];
  // prlimit sets the limits and then runs the executable in its place.
  const child = spawn('prlimit', [`--nofile=${SOFT}:${HARD}`, '--', inst.exe, ...args], { cwd: inst.dir, env, stdio: 'pipe' });
  qv = new QvProcess(child);
  cleanups.push(() => qv.stop());
  conn = await rep.waitForConnection(1);
  await qv.waitFor(`http://${FOLDER_HOST}`);
  worker = await qv.workerPid();
});

function openFileLimit(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  return { soft: Number(soft), hard: Number(hard) };
}

const openDescriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// User and system CPU time of a process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

function connectTo(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    s.once('error', () => resolve(s));
  });
}

async function fetchThroughTunnel(target) {
  const ref = nextRef++;
  conn.send(ref, DATA, socksConnect(FOLDER_HOST, 80));
  await waitRefFrames(rep, conn, ref, 1);
  conn.send(ref, DATA, Buffer.from(`GET ${target} HTTP/1.1\r\nHost: ${FOLDER_HOST}\r\nConnection: close\r\n\r\n`, 'latin1'));
  await rep.waitUntil(() => refCodes(conn, ref).includes(END), { what: `the end of ref ${ref}` });
  return refData(conn, ref).toString('latin1');
}

async function echoes(ref, bytes) {
  const before = refData(conn, ref).length;
  conn.send(ref, DATA, bytes);
  await rep.waitUntil(() => refData(conn, ref).length >= before + bytes.length, { what: `the echo on ref ${ref}` });
  return refData(conn, ref).subarray(before).equals(bytes);
}

test('the soft open-file limit is raised to the hard one at start', () => {
  assert.deepEqual(openFileLimit(qv.pid), { soft: SOFT, hard: HARD }, 'the supervisor as it was started');
  assert.deepEqual(openFileLimit(worker), { soft: HARD, hard: HARD });
});

test('at the limit the listeners wait without spinning, open connections flow, and they answer again once connections close', async () => {
  const echo = await echoServer();
  cleanups.push(() => echo.close());
  const ref = nextRef++;
  conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
  await waitRefFrames(rep, conn, ref, 1);
  assert.ok(await echoes(ref, crypto.randomBytes(1000)));
  assert.match(await fetchThroughTunnel('/'), /^HTTP\/1\.1 200 [^]*still here/);

  // Room for a few more descriptors only; then three times as many
  // connections to the folder server as there is room for.
  const limit = openDescriptors(worker) + 20;
  execFileSync('prlimit', ['--pid', String(worker), `--nofile=${limit}:${limit}`]);
  const idle = [];
  for (let i = 0; i < 60; i++) idle.push(await connectTo(FOLDER_PORT));
  cleanups.push(() => idle.forEach((s) => s.destroy()));
  await until(() => openDescriptors(worker) >= limit, { what: `the worker to reach ${limit} descriptors` });

  // Its CPU time over two seconds at the limit: an accept loop that retries
  // at once takes a whole core.
  const before = cpuSeconds(worker);
  await delay(2000);
  const share = (cpuSeconds(worker) - before) / 2;
  assert.ok(share < 0.1, `the worker used ${(share * 100).toFixed(0)} % of a core while out of descriptors`);
  assert.ok(await echoes(ref, crypto.randomBytes(64 * 1024)), 'the open tunnelled connection still echoes');

  for (const s of idle) s.destroy();
  await until(() => openDescriptors(worker) < limit - 10, { what: 'the idle connections to close' });
  assert.match(await fetchThroughTunnel('/index.html'), /^HTTP\/1\.1 200 [^]*still here/);
});
