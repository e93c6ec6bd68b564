// The supervisor and its one worker: arguments, environment, output, signals,
// restart and exit codes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { alive, install, masked, plain, readCmdline, readEnviron, shownArgs, startQv, until } from './lib/qv.mjs';

// A worker with a key rests: the service it asks for the tunnel never answers.
const silent = new FakeService().route('/proxy/get_forks', () => 'hang').route('/proxy/port', () => 'hang');
before(() => silent.listen());
after(() => silent.close());

const installs = [];
function freshInstall(settings) {
  const inst = install({ qv_host: silent.host, ...settings });
  installs.push(inst);
  return inst;
}
after(() => installs.forEach((i) => i.cleanup()));

const RESTING = ['--key', 'abc123', '--disable-dashboard', '--disable-proxy-discovery'];

describe('worker start', () => {
  test('the worker gets the arguments and the environment the supervisor derives', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, RESTING, { env: { NODE_TLS_REJECT_UNAUTHORIZED: '0', NODE_EXTRA_CA_CERTS: undefined } });
    try {
      const worker = await qv.workerPid();
      const env = readEnviron(worker);
      assert.equal(env.QUORVANE_PARENT_PID, String(qv.pid));
      assert.equal(env.NODE_TLS_REJECT_UNAUTHORIZED, '1');
      assert.equal(env.DETECTED_PROXY_SETTINGS, '{}');
      assert.equal(env.DETECTED_SANDBOX_LOG, undefined);
      assert.equal(env.NODE_EXTRA_CA_CERTS, undefined);
      // The worker titles itself with the arguments it was given.
      assert.deepEqual(await shownArgs(worker), masked(RESTING));
      // The supervisor's own title hides the key.
      const title = fs.readFileSync(`/proc/${qv.pid}/cmdline`, 'utf8');
      assert.ok(!title.includes('abc123'), title);
      assert.match(title, /^QuorvaneLocal --key \*\*\*/);
    } finally {
      await qv.stop();
    }
  });

  test('an empty NODE_TLS_REJECT_UNAUTHORIZED reaches the worker unchanged', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, RESTING, { env: { NODE_TLS_REJECT_UNAUTHORIZED: '' } });
    try {
      const env = readEnviron(await qv.workerPid());
      assert.equal(env.NODE_TLS_REJECT_UNAUTHORIZED, '');
    } finally {
      await qv.stop();
    }
  });

  test('the extra CA file: a given certificate file wins over the system store', async () => {
    const inst = freshInstall({ system_ca_file: '/etc/ssl/certs/ca-certificates.crt' });
    // The worker refuses a certificate file that does not exist.
    const extra = path.join(inst.dir, 'extra.pem');
    fs.writeFileSync(extra, '');
    const withFile = startQv(inst, [...RESTING, '--use-ca-certificate', extra, '--use-system-installed-ca']);
    const withSystem = startQv(inst, [...RESTING, '--use-system-installed-ca', '--local-identifier', 'x']);
    try {
      assert.equal(readEnviron(await withFile.workerPid()).NODE_EXTRA_CA_CERTS, extra);
      assert.equal(readEnviron(await withSystem.workerPid()).NODE_EXTRA_CA_CERTS, '/etc/ssl/certs/ca-certificates.crt');
    } finally {
      await withFile.stop();
      await withSystem.stop();
    }
  });

  test('the previous executable is removed', async () => {
    const inst = freshInstall();
    const old = inst.exe + '.old';
    fs.writeFileSync(old, 'previous');
    const qv = startQv(inst, RESTING);
    try {
      await until(() => !fs.existsSync(old), { what: 'the .old file to go' });
    } finally {
      await qv.stop();
    }
  });
});

describe('container rule', () => {
  const dockerenv = path.join(fs.mkdtempSync('/tmp/qv-container-'), '.dockerenv');
  fs.writeFileSync(dockerenv, '');

  const cases = [
    {
      name: 'in a container the public-interface flag is added',
      container: true,
      args: [],
      notice: 'Container runtime environment detected',
      added: true,
    },
    {
      name: 'in a container with --no-container no flag is added, the notice stays',
      container: true,
      args: ['--no-container'],
      notice: 'Container runtime environment detected',
      added: false,
    },
    {
      name: 'outside a container the override is noted',
      container: false,
      args: ['--public-interface-services'],
      notice: 'Container runtime environment not detected, but user passed override (--public-interface-services)',
      added: false,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const inst = freshInstall(c.container ? { docker_env_path: dockerenv } : {});
      const args = [...RESTING, ...c.args];
      const qv = startQv(inst, args);
      try {
        const worker = await qv.workerPid();
        assert.equal(readEnviron(worker).DETECTED_SANDBOX_LOG, c.notice);
        assert.deepEqual(await shownArgs(worker), masked(c.added ? [...args, '--public-interface-services'] : args));
      } finally {
        await qv.stop();
      }
    });
  }
});

describe('output and exit codes', () => {
  test('without a key the worker prints 2001 on standard error and the supervisor ends with 2', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, ['--disable-dashboard', '--disable-proxy-discovery']);
    const { code } = await qv.waitExit();
    assert.equal(code, 2);
    assert.match(plain(qv.stdout), /^\w{3} \w{3} \d\d \d{4} \d\d:\d\d:\d\d:\d+ GMT[+-]\d{4} \(.+\) -- QuorvaneLocal v8\.9\n\n/);
    // With the dashboard disabled the command line's own check finds the
    // missing key, and prints the documentation link of 2001 as well.
    const err = qv.stderr.split('\n').filter(Boolean);
    assert.equal(err.length, 3);
    assert.match(err[0], /^\x1b\[31m.* -- \[ERROR\] Please provide the "--key" parameter followed by your Quorvane key\x1b\[39m$/);
    assert.match(err[1], /^\x1b\[31m.* -- \[ERROR\] Find your key here: https:\/\/.*\/accounts\/settings\x1b\[39m$/);
    assert.match(err[2], /^\x1b\[31m.* -- \[ERROR\] DATA_INSUFFICIENT:2001 https:\/\/.*\/2001\x1b\[39m$/);
  });

  test('a worker killed with SIGKILL ends the supervisor with 128 + 9', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, RESTING);
    const worker = await qv.workerPid();
    process.kill(worker, 'SIGKILL');
    const { code } = await qv.waitExit();
    assert.equal(code, 137);
  });
});

describe('signals', () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`${signal} at the supervisor alone reaches the worker, which stops; both end with 0`, async () => {
      const inst = freshInstall();
      const qv = startQv(inst, RESTING);
      await qv.waitFor('QuorvaneLocal v8.9');
      const worker = await qv.workerPid();
      qv.kill(signal);
      const { code } = await qv.waitExit();
      assert.equal(code, 0);
      assert.equal(alive(worker), false);
    });
  }

  test('SIGQUIT restarts the worker with the same arguments', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, RESTING);
    try {
      const first = await qv.workerPid();
      await qv.waitFor('QuorvaneLocal v8.9');
      const firstArgs = await shownArgs(first);
      qv.kill('SIGQUIT');
      const second = await until(
        async () => {
          const w = await qv.workerPid().catch(() => undefined);
          return w !== first && w;
        },
        { what: 'a new worker' },
      );
      assert.deepEqual(await shownArgs(second), firstArgs);
      assert.equal(readEnviron(second).QUORVANE_PARENT_PID, String(qv.pid));
      await until(() => qv.stdout.split('QuorvaneLocal v8.9').length === 3, { what: 'the second banner' });
      qv.kill('SIGINT');
      assert.equal((await qv.waitExit()).code, 0);
    } finally {
      await qv.stop();
    }
  });
});
