// Console lines, log files and numbered errors as a user sees them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { install, plain, startQv } from './lib/qv.mjs';

// Failure reports go to an event service that answers, so that the console
// shows only what the program itself has to say.
let events;
before(async () => {
  events = await new FakeService().route('/send_event_internal', () => ({ status: 200, body: {} })).listen();
});

// The service a keyed run asks for its tunnel never answers: the run rests
// until it is stopped, printing nothing of its own. It is named with the
// hidden flag rather than the settings file, whose host would be announced
// on the console.
const silent = new FakeService().route('/proxy/get_forks', () => 'hang').route('/proxy/port', () => 'hang');
await silent.listen();
after(() => silent.close());

const installs = [];
function freshInstall(settings) {
  const inst = install({ event_host: events.host, quorvane_server: events.host, ...settings });
  installs.push(inst);
  return inst;
}
const defaultFiles = [];
after(async () => {
  installs.forEach((i) => i.cleanup());
  for (const f of defaultFiles) fs.rmSync(f, { force: true });
  await events.close();
});

// Without a key and without the dashboard the worker ends with 2001.
const NO_KEY = ['--disable-dashboard', '--disable-proxy-discovery'];
// With a key the worker goes on; these runs are stopped with Ctrl-C once the
// start-up has printed what the test looks at.
const KEYED = ['--key', 'abc123', '--qv-host', silent.host, ...NO_KEY];
const SKIPPING = 'Skipping initialisation of configuration console because: user disabled setup';
const DEFAULT_FOLDER = '/tmp/QuorvaneLocal';

const LOCAL_STAMP = /^\w{3} \w{3} \d\d \d{4} \d\d:\d\d:\d\d:\d{1,3} GMT[+-]\d{4} \(.+\) -- /;
const UTC_STAMP = /^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d:\d{1,3} GMT -- /;
const RED = '\x1b[31m';
const YELLOW = '\x1b[33m';
const END = '\x1b[39m';
const HINT = 'You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help';

async function runToEnd(inst, args, opts) {
  const qv = startQv(inst, args, opts);
  const status = await qv.waitExit();
  return { qv, code: status.code };
}

// Start-up up to the runner is one uninterrupted stretch of work after the
// line that says the dashboard is skipped, so a Ctrl-C sent on that line is
// handled only once the arguments have been processed.
async function runAndStop(inst, args, opts) {
  const qv = startQv(inst, args, opts);
  await qv.waitFor(SKIPPING, { stream: 'stdout' });
  qv.kill('SIGINT');
  const status = await qv.waitExit();
  return { qv, code: status.code };
}

function linesOf(text) {
  return text.split('\n').filter(Boolean);
}

// Lines without their time stamps (a leading colour stays).
function unstamped(text) {
  return text.split('\n').map((l) => {
    const m = l.match(/^(\x1b\[\d+m)?.*? GMT(?:[+-]\d{4} \(.+?\))? -- (.*)$/);
    return m ? (m[1] || '') + m[2] : l;
  });
}

function defaultFileFrom(stdout) {
  const m = plain(stdout).match(/Logging to (\/tmp\/QuorvaneLocal\/local\.(\d+)\.(\d+)\.log)/);
  assert.ok(m, stdout);
  defaultFiles.push(m[1]);
  return { file: m[1], ms: Number(m[2]), pid: Number(m[3]) };
}

describe('console lines', () => {
  test('a catalogue error: red lines on standard error, UTC stamps after --utc-logging, its exit code', async () => {
    const inst = freshInstall();
    const { qv, code } = await runToEnd(inst, [...NO_KEY, '--utc-logging'], { env: { TZ: 'UTC' } });
    assert.equal(code, 2);
    // The banner comes before the flag is read: local time.
    const out = linesOf(qv.stdout);
    assert.match(out[0], LOCAL_STAMP);
    assert.ok(out[0].endsWith(' -- QuorvaneLocal v8.9'), out[0]);
    const err = linesOf(qv.stderr);
    assert.equal(err.length, 3, qv.stderr);
    for (const line of err) {
      assert.ok(line.startsWith(RED) && line.endsWith(END), JSON.stringify(line));
      assert.match(line.slice(RED.length), UTC_STAMP);
    }
    assert.deepEqual(unstamped(qv.stderr).filter(Boolean), [
      `${RED}[ERROR] Please provide the "--key" parameter followed by your Quorvane key${END}`,
      `${RED}[ERROR] Find your key here: https://www.quorvane.com/accounts/settings${END}`,
      `${RED}[ERROR] DATA_INSUFFICIENT:2001 https://www.quorvane.com/docs/local-testing/binary/errors/2001${END}`,
    ]);
    // The help hint follows the link line, on standard output.
    assert.deepEqual(unstamped(qv.stdout).filter(Boolean), ['QuorvaneLocal v8.9', SKIPPING, HINT]);
  });

  const levels = [
    { value: [], lines: ['Setting output as verbose'] },
    { value: ['2'], lines: ['Setting output as extra verbose'] },
    {
      value: ['3'],
      lines: ['Binary semantic version is v8.9.3', 'Setting output as extra verbose with request parsing'],
    },
    { value: ['5'], lines: [] },
  ];
  for (const l of levels) {
    test(`--verbose ${l.value.join(' ') || '(no value)'} prints ${l.lines.length ? 'its detail lines' : 'nothing more'}`, async () => {
      const inst = freshInstall();
      const { qv, code } = await runAndStop(inst, ['--verbose', ...l.value, ...KEYED]);
      assert.equal(code, 0);
      assert.deepEqual(unstamped(qv.stdout).filter(Boolean), ['QuorvaneLocal v8.9', SKIPPING, ...l.lines]);
    });
  }
});

describe('log file', () => {
  test('every run appends to the file after an empty line, without colours; the console keeps the banner only', async () => {
    const inst = freshInstall();
    const file = path.join(inst.dir, 'logs', 'run.log');
    fs.mkdirSync(path.dirname(file));
    const first = await runAndStop(inst, [...KEYED, '--verbose', '--log-file', file]);
    const second = await runAndStop(inst, [...KEYED, '--verbose', '2', '--log-file', file]);
    for (const run of [first, second]) {
      assert.equal(run.code, 0);
      assert.equal(run.qv.stderr, '');
      assert.deepEqual(unstamped(run.qv.stdout).filter(Boolean), ['QuorvaneLocal v8.9', SKIPPING]);
    }
    const text = fs.readFileSync(file, 'utf8');
    assert.ok(!text.includes('\x1b['), JSON.stringify(text));
    assert.deepEqual(unstamped(text), ['', 'Setting output as verbose', '', 'Setting output as extra verbose', '']);
  });

  test('an empty --log-file takes a private default file under /tmp with the 2004 notices', async () => {
    const inst = freshInstall();
    const before = Date.now();
    const { qv, code } = await runAndStop(inst, ['--log-file', '--verbose', ...KEYED]);
    assert.equal(code, 0);
    assert.equal(qv.stderr, '');
    const { file, ms } = defaultFileFrom(qv.stdout);
    assert.ok(ms >= before && ms <= Date.now(), `${ms}`);
    assert.deepEqual(unstamped(qv.stdout).filter(Boolean), [
      'QuorvaneLocal v8.9',
      SKIPPING,
      `${YELLOW}[WARNING] No log file specified after "--log-file"${END}`,
      `${YELLOW}[WARNING] Getting logging location from environment variable TMP${END}`,
      `${YELLOW}[WARNING] Logging to ${file}${END}`,
    ]);
    assert.equal(fs.statSync(DEFAULT_FOLDER).mode & 0o777, 0o700);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(file, 'utf8'), /^\n.* -- Setting output as verbose\n$/);
  });

  test('a --log-file that cannot be written falls back to the default file with the 1003 notices', async () => {
    const inst = freshInstall();
    // A folder stands where the file should be: not writable, whoever runs the test.
    const { qv, code } = await runAndStop(inst, [...KEYED, '--verbose', '--log-file', inst.dir]);
    assert.equal(code, 0);
    const { file } = defaultFileFrom(qv.stdout);
    assert.deepEqual(unstamped(qv.stdout).filter(Boolean), [
      'QuorvaneLocal v8.9',
      SKIPPING,
      `${YELLOW}[WARNING] Supplied log file path does not have write permissions${END}`,
      `${YELLOW}[WARNING] Getting logging location from environment variable TMP${END}`,
      `${YELLOW}[WARNING] Logging to ${file}${END}`,
    ]);
    assert.match(fs.readFileSync(file, 'utf8'), / -- Setting output as verbose\n$/);
  });

  test('a --log-file in a folder that does not exist ends with the path error, the help hint and 127', async () => {
    const inst = freshInstall();
    const { qv, code } = await runToEnd(inst, [...KEYED, '--log-file', path.join(inst.dir, 'no', 'x.log')]);
    assert.equal(code, 127);
    assert.equal(qv.stderr, '');
    assert.deepEqual(unstamped(qv.stdout).filter(Boolean), [
      'QuorvaneLocal v8.9',
      SKIPPING,
      " *** Error: The path specified for --log-file doesn't exist. Please specify a valid path.",
      HINT,
    ]);
  });
});
