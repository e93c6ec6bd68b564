// System proxy discovery: the supervisor reads the proxy environment
// variables and hands the worker proxy flags (never credentials) and the
// discovery record.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { install, masked, readCmdline, readEnviron, shownArgs, startQv } from './lib/qv.mjs';

// The runs rest while they are inspected: the service they ask for the
// tunnel never answers.
const silent = new FakeService().route('/proxy/get_forks', () => 'hang').route('/proxy/port', () => 'hang');
before(() => silent.listen());
after(() => silent.close());

const installs = [];
function freshInstall() {
  const inst = install({ qv_host: silent.host });
  installs.push(inst);
  return inst;
}
after(() => installs.forEach((i) => i.cleanup()));

const BASE = ['--key', 'abc123', '--disable-dashboard'];
// The test's own environment must not leak a proxy into the runs.
const NO_PROXY_ENV = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };
const PORT = 38123;
// The discovered proxy takes connections and never answers, so the runs it
// routes rest as well.
const heldSockets = new Set();
const proxy = net.createServer((s) => {
  heldSockets.add(s);
  s.on('close', () => heldSockets.delete(s));
});
before(() => new Promise((r) => proxy.listen(PORT, '127.0.0.1', r)));
after(() => {
  heldSockets.forEach((s) => s.destroy());
  return new Promise((r) => proxy.close(r));
});
// The worker refuses a PAC file that does not exist.
const PAC_FILE = path.join(fs.mkdtempSync('/tmp/qv-discovery-'), 'proxy.pac');
fs.writeFileSync(PAC_FILE, 'function FindProxyForURL(url, host) { return "DIRECT"; }\n');
after(() => fs.rmSync(path.dirname(PAC_FILE), { recursive: true, force: true }));

async function startAndInspect(args, env) {
  const qv = startQv(freshInstall(), args, { env: { ...NO_PROXY_ENV, ...env } });
  try {
    const worker = await qv.workerPid();
    return {
      qv,
      cmdline: await shownArgs(worker),
      record: JSON.parse(readEnviron(worker).DETECTED_PROXY_SETTINGS),
    };
  } catch (e) {
    await qv.stop();
    throw e;
  }
}

describe('proxy discovery', () => {
  test('an authenticated HTTPS_PROXY adds the proxy flags, the credentials stay in the record', async () => {
    const { qv, cmdline, record } = await startAndInspect(BASE, {
      HTTPS_PROXY: `http://user:p%40ss:word@127.0.0.1:${PORT}`,
    });
    try {
      assert.deepEqual(cmdline, masked([...BASE, '--proxy-host', '127.0.0.1', '--proxy-port', String(PORT)]));
      assert.ok(!cmdline.some((a) => a.includes('p@ss') || a.includes('p%40ss') || a.includes('user')), cmdline.join(' '));
      assert.deepEqual(record, {
        enabled: true,
        type: 'https',
        hostName: '127.0.0.1',
        port: String(PORT),
        auth: true,
        user: 'user',
        password: 'p@ss:word',
        platform: 'linux',
        state: 2,
      });
      await qv.waitFor('Discovered authenticated proxy settings in your environment', { stream: 'stdout' });
      assert.ok(!qv.stdout.includes('p@ss'), qv.stdout);
    } finally {
      await qv.stop();
    }
  });

  test('a proxy without credentials: flags and the enabled notice', async () => {
    const { qv, cmdline, record } = await startAndInspect(BASE, { http_proxy: `127.0.0.1:${PORT}` });
    try {
      assert.deepEqual(cmdline, masked([...BASE, '--proxy-host', '127.0.0.1', '--proxy-port', String(PORT)]));
      assert.equal(record.state, 1);
      await qv.waitFor(
        'Discovered proxy settings in your environment and using the same for establishing a Quorvane Local connection.',
        { stream: 'stdout' },
      );
    } finally {
      await qv.stop();
    }
  });

  test('a user name without password enables nothing and warns', async () => {
    const { qv, cmdline, record } = await startAndInspect(BASE, { HTTP_PROXY: `http://bob@127.0.0.1:${PORT}` });
    try {
      assert.deepEqual(cmdline, masked(BASE));
      assert.equal(record.state, 3);
      await qv.waitFor('[WARNING] Use the relevant proxy arguments for Quorvane Local binary', { stream: 'stdout' });
      await qv.waitFor('You can disable this warning by using the --disable-proxy-discovery argument', {
        stream: 'stdout',
      });
    } finally {
      await qv.stop();
    }
  });

  const suppressed = [
    { name: '--disable-proxy-discovery skips discovery', extra: ['--disable-proxy-discovery'], record: {} },
    // The given proxy is the silent one, so that the run rests behind it too.
    {
      name: 'a given --proxy-host wins',
      extra: ['--proxy-host', 'localhost', '--proxy-port', String(PORT)],
      state: undefined,
    },
    { name: 'a given --pac-file wins', extra: ['--pac-file', PAC_FILE], state: undefined },
  ];
  for (const c of suppressed) {
    test(c.name, async () => {
      const args = [...BASE, ...c.extra];
      const { qv, cmdline, record } = await startAndInspect(args, { HTTPS_PROXY: `http://user:pw@127.0.0.1:${PORT}` });
      try {
        assert.deepEqual(cmdline, masked(args));
        if (c.record) assert.deepEqual(record, c.record);
        else assert.equal(record.state, c.state);
        // The notices come right after the banner, before the worker reads
        // the service host from its settings: by that line they are all here.
        await qv.waitFor('Setting host from config', { stream: 'stdout' });
        assert.ok(!qv.stdout.includes('Discovered') && !qv.stdout.includes('WARNING'), qv.stdout);
      } finally {
        await qv.stop();
      }
    });
  }

  test('without proxy variables the record says so', async () => {
    const { qv, cmdline, record } = await startAndInspect(BASE, {});
    try {
      assert.deepEqual(cmdline, masked(BASE));
      assert.deepEqual(record, { enabled: false, state: 0 });
    } finally {
      await qv.stop();
    }
  });
});
