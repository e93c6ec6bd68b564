// Runs private copies of the built executable, each in a temporary folder
// with its own qv_local.json, and watches what they print.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeService } from '../fakes/service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const QV_BIN = process.env.QV_BIN || path.resolve(here, '../../../build/QuorvaneLocal');

// Settings every test starts from: no container is detected unless a test
// says so, and the event service is a closed local port unless a test runs
// a fake one (so no test depends on hosts outside the machine).
export const BASE_SETTINGS = {
  docker_env_path: '/nonexistent/.dockerenv',
  cgroup_path: '/nonexistent/cgroup',
  event_host: '127.0.0.1:9',
};

// An identity for the HTTPS control port, as a user would configure one:
// a certificate for the loopback names and its key, made for this file's
// runs (no key is kept in the tree).
export const CONTROL_IDENTITY = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-identity-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, cert, key };
})();
BASE_SETTINGS.control_tls_cert_file = CONTROL_IDENTITY.cert;
BASE_SETTINGS.control_tls_key_file = CONTROL_IDENTITY.key;

// The service every run talks to unless its test names another: it takes the
// requests for forks and a tunnel and never answers them, so a run with a key
// rests after its start-up until the test stops it. It never keeps the test
// process alive by itself.
const restingService = new FakeService()
  .route('/proxy/get_forks', () => 'hang')
  .route('/proxy/port', () => 'hang');
restingService.server.on('connection', (socket) => socket.unref());
await restingService.listen();
restingService.server.unref();
BASE_SETTINGS.quorvane_server = restingService.host;

// A folder holding a hard link (or copy) of the executable (or of another
// program built next to it) and its settings.
export function install(settings = {}, { settingsFile = 'qv_local.json', binary = QV_BIN } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-'));
  const exe = path.join(dir, 'QuorvaneLocal');
  try {
    fs.linkSync(binary, exe);
  } catch {
    fs.copyFileSync(binary, exe);
    fs.chmodSync(exe, 0o755);
  }
  fs.writeFileSync(path.join(dir, settingsFile), JSON.stringify({ ...BASE_SETTINGS, ...settings }, null, 2));
  return {
    dir,
    exe,
    cleanup() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function delay(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` until it returns a truthy value (which is returned).
export async function until(fn, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await delay(interval);
  }
}

// Text without colour sequences.
export function plain(text) {
  return text.replace(/\x1b\[\d+m/g, '');
}

export class QvProcess {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.outChunks = [];
    this.errChunks = [];
    this.listeners = new Set();
    child.stdout.on('data', (d) => {
      this.outChunks.push(d);
      this.notify();
    });
    child.stderr.on('data', (d) => {
      this.errChunks.push(d);
      this.notify();
    });
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        this.exitStatus = { code, signal };
        this.notify();
        resolve(this.exitStatus);
      });
    });
  }

  get stdoutBytes() {
    return Buffer.concat(this.outChunks);
  }
  get stderrBytes() {
    return Buffer.concat(this.errChunks);
  }
  get stdout() {
    return this.stdoutBytes.toString('utf8');
  }
  get stderr() {
    return this.stderrBytes.toString('utf8');
  }

  notify() {
    for (const l of [...this.listeners]) l();
  }

  // Waits until the stream ('stdout', 'stderr' or 'any') matches.
  waitFor(pattern, { stream = 'any', timeout = 15000 } = {}) {
    const test = () => {
      const text = stream === 'stdout' ? this.stdout : stream === 'stderr' ? this.stderr : this.stdout + this.stderr;
      const t = plain(text);
      if (typeof pattern === 'string') return t.includes(pattern) ? pattern : null;
      return t.match(pattern);
    };
    return new Promise((resolve, reject) => {
      const hit = test();
      if (hit) return resolve(hit);
      const timer = setTimeout(() => {
        this.listeners.delete(check);
        reject(
          new Error(
            `timed out waiting for ${pattern} on ${stream}\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`,
          ),
        );
      }, timeout);
      const check = () => {
        const h = test();
        if (h) {
          clearTimeout(timer);
          this.listeners.delete(check);
          resolve(h);
        } else if (this.exitStatus) {
          clearTimeout(timer);
          this.listeners.delete(check);
          reject(
            new Error(
              `process ended (${JSON.stringify(this.exitStatus)}) before ${pattern} appeared\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`,
            ),
          );
        }
      };
      this.listeners.add(check);
    });
  }

  async waitExit(timeout = 15000) {
    let timer;
    const t = new Promise((_, reject) => {
      timer = setTimeout(
        () =>
          reject(new Error(`process did not end within ${timeout} ms\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`)),
        timeout,
      );
    });
    try {
      return await Promise.race([this.exited, t]);
    } finally {
      clearTimeout(timer);
    }
  }

  kill(signal = 'SIGTERM') {
    try {
      process.kill(this.pid, signal);
    } catch {}
  }

  // A signal to every process of its group, as Ctrl-C at a terminal sends
  // it (the process must have been started detached).
  killGroup(signal = 'SIGINT') {
    process.kill(-this.pid, signal);
  }

  // The worker the supervisor started (its first child), once it runs the
  // executable: before that, /proc shows the supervisor's own environment.
  async workerPid(timeout = 10000) {
    return until(() => childPids(this.pid).find(isWorker), { timeout, what: `a worker of ${this.pid}` });
  }

  // Ends the process tree if a test left it running.
  async stop() {
    if (this.exitStatus) return;
    const tree = descendants(this.pid);
    for (const pid of tree) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    this.kill('SIGKILL');
    await this.exited;
    // Its worker's ports are free once the worker has ended too.
    await until(() => tree.every(ended), { what: 'the ended processes to go' });
  }
}

// A test program that reports calls into parts it stands in for as
// "SEAM <name> <json>" lines on its standard output.
export class SeamProcess extends QvProcess {
  // Every report so far ({ name, detail }), optionally of one name.
  seamRecords(name) {
    const out = [];
    const lines = this.stdout.split('\n');
    lines.pop(); // an incomplete last line
    for (const line of lines) {
      const m = /^SEAM (\S+) (.*)$/.exec(line);
      if (m && (!name || m[1] === name)) out.push({ name: m[1], detail: JSON.parse(m[2]) });
    }
    return out;
  }

  // Resolves with the first report of `name` (after the first `skip` ones)
  // whose detail satisfies `pred`.
  waitSeamRecord(name, pred = () => true, { timeout = 15000, skip = 0 } = {}) {
    const find = () => this.seamRecords(name).slice(skip).find((s) => pred(s.detail));
    const output = () => `--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`;
    return new Promise((resolve, reject) => {
      const hit = find();
      if (hit) return resolve(hit);
      const timer = setTimeout(() => {
        this.listeners.delete(check);
        reject(new Error(`timed out waiting for seam ${name}\n${output()}`));
      }, timeout);
      const check = () => {
        const h = find();
        if (h || this.exitStatus) {
          clearTimeout(timer);
          this.listeners.delete(check);
          if (h) resolve(h);
          else reject(new Error(`the program ended before seam ${name}\n${output()}`));
        }
      };
      this.listeners.add(check);
    });
  }
}

// Starts the executable of an install with the arguments. `detached` makes
// it the leader of a process group of its own, as a terminal's job is, so
// that a signal can reach the whole group (see killGroup).
export function startQv(inst, args = [], { env = {}, cwd, argv0, detached = false } = {}) {
  const fullEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete fullEnv[k];
  delete fullEnv.QUORVANE_PARENT_PID;
  const child = spawn(inst.exe, args, {
    cwd: cwd || inst.dir,
    env: fullEnv,
    argv0,
    detached,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  return new QvProcess(child);
}

export function childPids(pid) {
  try {
    return fs
      .readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8')
      .trim()
      .split(/\s+/)
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

function isWorker(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').some((e) => e.startsWith('QUORVANE_PARENT_PID='));
  } catch {
    return false;
  }
}

export function descendants(pid) {
  const out = [];
  for (const c of childPids(pid)) out.push(c, ...descendants(c));
  return out;
}

export function readEnviron(pid) {
  const env = {};
  for (const entry of fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')) {
    if (!entry) continue;
    const eq = entry.indexOf('=');
    env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}

// The arguments a worker shows once it has set its process title
// ("QuorvaneLocal", a blank and its arguments joined by blanks, secrets as
// "***"). Until then /proc shows the arguments it was started with.
export async function shownArgs(pid, { timeout = 10000 } = {}) {
  const title = await until(
    () => {
      const t = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0+$/, '');
      return !t.includes('\0') && t.startsWith('QuorvaneLocal ') && t;
    },
    { timeout, what: `the process title of ${pid}` },
  );
  return title.split(' ').slice(1);
}

// Arguments as a title shows them: the value after "--key" masked.
export function masked(args) {
  return args.map((a, i) => (args[i - 1] === '--key' ? '***' : a));
}

export function readCmdline(pid) {
  const parts = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  if (parts[parts.length - 1] === '') parts.pop();
  return parts;
}

// The state letter of a process ("R", "S", "Z", ...), or null once it is gone.
export function processState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch {
    return null;
  }
}

// Ended: gone, or a zombie its parent has not collected yet.
export function ended(pid) {
  const state = processState(pid);
  return state === null || state === 'Z' || state === 'X';
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
