// The start-up checks as a user meets them: each refused setting ends the
// worker with its numbered lines and exit code before anything starts;
// settings that pass let start-up go on, with their notices.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { install, plain, shownArgs, startQv } from './lib/qv.mjs';

const installs = [];
function freshInstall() {
  const inst = install();
  installs.push(inst);
  // The working folder as the program sees it (relative paths resolve here).
  inst.real = fs.realpathSync(inst.dir);
  fs.writeFileSync(path.join(inst.dir, 'proxy.pac'), 'function FindProxyForURL(url, host) { return "DIRECT"; }\n');
  fs.writeFileSync(path.join(inst.dir, 'ca.pem'), '');
  fs.mkdirSync(path.join(inst.dir, 'site'));
  return inst;
}
const defaultFiles = [];
after(() => {
  installs.forEach((i) => i.cleanup());
  for (const f of defaultFiles) fs.rmSync(f, { force: true });
});

const BASE = ['--disable-dashboard', '--disable-proxy-discovery'];
const KEY = ['--key', 'abc123'];
const BANNER = 'QuorvaneLocal v8.9';
const SKIPPING = 'Skipping initialisation of configuration console because: user disabled setup';
const HINT = 'You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help';
const ACCOUNT = 'https://www.quorvane.com/accounts/settings';
const link = (prefix, code) => `[ERROR] ${prefix}:${code} https://www.quorvane.com/docs/local-testing/binary/errors/${code}`;
const ONLY_HEAD = ['[ERROR] Invalid value for "--only"', '[ERROR] Expected format is <server_hostname>,<port_number>,<ssl>'];
const BAD_PORT = (port) => [...ONLY_HEAD, `[ERROR] <port_number> was invalid: ${port}`, '[ERROR] Provide a numeric value between [0 - 65535]', link('DATA_INCORRECT', 3006)];

// Lines without time stamps and colours; empty lines dropped.
function unstamped(text) {
  return plain(text)
    .split('\n')
    .map((l) => l.replace(/^.*? GMT(?:[+-]\d{4} \(.+?\))? -- /, ''))
    .filter(Boolean);
}

// Arguments and expectations may depend on the install's folder.
const at = (v, inst) => (typeof v === 'function' ? v(inst.real) : v);

async function runToEnd(inst, args) {
  const qv = startQv(inst, [...args, ...BASE]);
  try {
    const { code } = await qv.waitExit();
    return { qv, code };
  } finally {
    await qv.stop();
  }
}

// Everything up to the runner follows the dashboard line without a break, so
// a Ctrl-C sent on that line is handled once the checks have run.
async function runAndStop(inst, args) {
  const qv = startQv(inst, [...args, ...BASE]);
  try {
    await qv.waitFor(SKIPPING, { stream: 'stdout' });
    qv.kill('SIGINT');
    const { code } = await qv.waitExit();
    return { qv, code };
  } finally {
    await qv.stop();
  }
}

describe('refused settings', () => {
  // `errorLine`: the routine's " *** Error: " line and the help hint on
  // standard output, nothing on standard error. `err`: catalogue lines on
  // standard error; the help hint follows a link line.
  const refusals = [
    {
      name: 'a log file in a folder that does not exist, older form',
      args: (d) => [...KEY, '-logFile', `${d}/no/x.log`],
      code: 127,
      errorLine: "The path specified for --log-file doesn't exist. Please specify a valid path.",
    },
    {
      name: 'a key with a dash outside the three-group form',
      args: ['--key', 'abc-123'],
      code: 127,
      err: [`[ERROR] Please provide a valid key, available here: ${ACCOUNT}`, link('DATA_INCORRECT', 3001)],
    },
    {
      name: 'a key of three groups with a trailing dot',
      args: ['--key', 'a.b.c.'],
      code: 127,
      err: [`[ERROR] Please provide a valid key, available here: ${ACCOUNT}`, link('DATA_INCORRECT', 3001)],
    },
    {
      name: 'a PAC file that does not exist, shown with its absolute path',
      args: [...KEY, '--pac-file', 'missing.pac'],
      code: 127,
      err: (d) => [
        `[ERROR] Could not find a valid PAC file at: ${d}/missing.pac`,
        '[ERROR] Please verify the path and try again',
        link('DATA_INCORRECT', 3013),
      ],
    },
    {
      name: 'a folder that does not exist',
      args: [...KEY, '--folder', 'nothere'],
      code: 127,
      err: (d) => [`[ERROR] The specified path for the folder does not exist: ${d}/nothere`, link('DATA_INCORRECT', 3005)],
    },
    {
      name: 'an empty folder',
      args: [...KEY, '--folder', ''],
      code: 127,
      err: ['[ERROR] The specified path for the folder does not exist: ', link('DATA_INCORRECT', 3005)],
    },
    {
      name: '--only without a comma',
      args: [...KEY, '--only', 'localhost'],
      code: 127,
      err: [...ONLY_HEAD, '[ERROR] <server_hostname> was invalid and could not be resolved: localhost', link('DATA_INCORRECT', 3006)],
    },
    { name: '--only ending in a comma', args: [...KEY, '--only', 'localhost,8000,0,'], code: 127, err: BAD_PORT('') },
    { name: '--only with a port above 65535', args: [...KEY, '--only', 'localhost,65536,0'], code: 127, err: BAD_PORT('65536') },
    { name: '--only with a "*" inside a host', args: [...KEY, '--only', 'a*b.test,80,0'], code: 127, err: BAD_PORT('80') },
    {
      name: '--only with an ssl of 2',
      args: [...KEY, '--only', 'localhost,8000,0,app.test,443,2'],
      code: 127,
      err: [...ONLY_HEAD, '[ERROR] <ssl> only accepts either 0 or 1, you supplied: 2', link('DATA_INCORRECT', 3006)],
    },
    {
      name: '--only together with --include-hosts',
      args: [...KEY, '--only', 'localhost,8000,0', '--include-hosts', 'app.test'],
      code: 126,
      noHint: true,
      err: [
        '[ERROR] --only enables compatibility mode, where --include-hosts and --exclude-hosts are not available',
        '[ERROR] Please consider using --include-hosts, which has been built to replace --only',
      ],
    },
    {
      name: 'a proxy user without password',
      args: [...KEY, '--proxy-host', 'proxy.test', '--proxy-port', '3128', '--proxy-user', 'u'],
      code: 2,
      errorLine: 'Please enter password for proxy.',
    },
    {
      name: 'a proxy host without port',
      args: [...KEY, '--proxy-host', 'proxy.test'],
      code: 127,
      err: ['[ERROR] "--proxy-port" only supports numeric inputs', link('DATA_INCORRECT', 3010)],
    },
    {
      name: 'a proxy port of 65536',
      args: [...KEY, '--proxy-host', 'proxy.test', '--proxy-port', '65536'],
      code: 127,
      err: ['[ERROR] "--proxy-port" only supports numeric inputs', link('DATA_INCORRECT', 3010)],
    },
    {
      name: 'an older -proxyPort that does not begin with digits',
      args: ['-proxyHost', 'proxy.test', '-proxyPort', 'x80', 'abc123'],
      code: 127,
      err: ['[ERROR] "--proxy-port" only supports numeric inputs', link('DATA_INCORRECT', 3010)],
    },
    {
      name: 'a local proxy port that is a word',
      args: [...KEY, '--local-proxy-host', 'lp.test', '--local-proxy-port', 'eighty'],
      code: 127,
      err: ['[ERROR] "--local-proxy-port" only supports numeric inputs', link('DATA_INCORRECT', 3009)],
    },
    {
      name: 'a local proxy user without password',
      args: [...KEY, '--local-proxy-host', 'lp.test', '--local-proxy-port', '8080', '--local-proxy-user', 'u'],
      code: 2,
      errorLine: 'Please enter password for local proxy.',
    },
    {
      name: 'a CA certificate file that does not exist',
      args: [...KEY, '--use-ca-certificate', 'missing.pem'],
      code: 127,
      errorLine: 'Certificate File at "missing.pem" doesn\'t exist!',
    },
    {
      name: 'an HTTPS port that is a word',
      args: [...KEY, '--https-ports', '8443,abc'],
      code: 127,
      errorLine: 'Please enter a valid Port Number.',
    },
    {
      name: 'an NTLM user name without password',
      args: [...KEY, '--ntlm-username', 'u'],
      code: 127,
      errorLine: 'Please enter a valid NTLM details.',
    },
    {
      name: 'an NTLM user name with an empty password',
      args: [...KEY, '--ntlm-username', 'u', '--ntlm-password', ''],
      code: 127,
      errorLine: 'Please enter a valid NTLM details.',
    },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const inst = freshInstall();
      const { qv, code } = await runToEnd(inst, at(c.args, inst));
      const out = [BANNER, SKIPPING];
      if (c.errorLine) out.push(` *** Error: ${c.errorLine}`);
      if (!c.noHint) out.push(HINT);
      assert.equal(code, c.code, qv.stdout + qv.stderr);
      assert.deepEqual(unstamped(qv.stdout), out);
      assert.deepEqual(unstamped(qv.stderr), at(c.err, inst) || []);
    });
  }
});

describe('settings that pass', () => {
  const passes = [
    { name: 'a key of 20 letters and digits', args: ['--key', 'Tq8RmX2nWk5LcZ7hYp3F'] },
    { name: 'a dashed key in three groups', args: ['--key', 'ab-c.d_e.f#g'] },
    { name: 'proxy port 65535 and an empty password', args: [...KEY, '--proxy-host', 'p.test', '--proxy-port', '65535', '--proxy-user', 'u', '--proxy-pass', ''] },
    { name: 'proxy port 0', args: [...KEY, '--proxy-host', 'p.test', '--proxy-port', '0'] },
    { name: 'a local proxy with its password', args: [...KEY, '--local-proxy-host', 'lp.test', '--local-proxy-port', '8080', '--local-proxy-user', 'u', '--local-proxy-pass', 'p'] },
    {
      name: 'a PAC file together with a proxy flag warns with 1005',
      args: [...KEY, '--proxy-host', 'p.test', '--proxy-port', '3128', '--pac-file', 'proxy.pac'],
      out: ['[WARNING] PAC file: supplied, so "--proxy-host" will be ignored'],
    },
    { name: 'an existing CA file, folder, HTTPS ports with blanks and an empty item', args: [...KEY, '--use-ca-certificate', 'ca.pem', '--folder', 'site', '--https-ports', '8443, 9443,,'] },
    { name: 'both NTLM details', args: [...KEY, '--ntlm-username', ' u ', '--ntlm-password', 'p'] },
    { name: '--only with wildcard hosts', args: [...KEY, '--only', 'http://localhost:3000/x,3000,0,*.corp.test,0x1bb,1,*,80,0'] },
    {
      name: '--only together with --force-local',
      args: [...KEY, '--only', 'localhost,8000,0', '--force-local'],
      out: ['[WARNING] --force-local overrides --only and the parameter gets ignored', '[WARNING] Please consider using --include-hosts and --exclude-hosts'],
    },
    {
      name: '--force-local with --include-hosts',
      args: [...KEY, '--force-local', '--include-hosts', 'app.test'],
      out: ['[WARNING] With --force-local enabled, any URLs not whitelisted under --include-hosts will fail'],
    },
    {
      name: '--only-gantrel without a local identifier',
      args: [...KEY, '--only-gantrel'],
      out: [
        '***',
        'Setting the --only-gantrel parameter will stop local testing via command line from working with Quorvane Pellam and Quorvane Pelisto.',
        'To enable local testing via the command line for Pellam and Pelisto, rerun QuorvaneLocal without --only-gantrel.',
        '***',
      ],
    },
  ];
  for (const c of passes) {
    test(c.name, async () => {
      const inst = freshInstall();
      const { qv, code } = await runAndStop(inst, at(c.args, inst));
      assert.equal(code, 0, qv.stdout + qv.stderr);
      assert.deepEqual(unstamped(qv.stdout), [BANNER, SKIPPING, ...(c.out || [])]);
      assert.equal(qv.stderr, '');
    });
  }

  test('the worker titles itself with secrets masked, also a positional key after a default log path', async () => {
    const inst = freshInstall();
    const qv = startQv(inst, ['--log-file', '-v', 'KEYX123', '--proxy-pass', 'sekret', ...BASE]);
    try {
      await qv.waitFor(/Logging to (\S+)/, { stream: 'stdout' });
      defaultFiles.push(plain(qv.stdout).match(/Logging to (\S+)/)[1]);
      const shown = await shownArgs(await qv.workerPid());
      assert.match(shown[1], /^\/tmp\/QuorvaneLocal\/local\.\d+\.\d+\.log$/);
      // The title keeps the room of the original arguments, so its end may
      // be cut off once the log path is in.
      assert.deepEqual(shown.slice(0, 6), ['--log-file', shown[1], '-v', '***', '--proxy-pass', '***']);
      assert.ok(!shown.some((a) => a.includes('KEYX123') || a.includes('sekret')), shown.join(' '));
    } finally {
      await qv.stop();
    }
  });
});
