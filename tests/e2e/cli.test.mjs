// The command line as a user types it: help and version output, the older
// single-dash forms, local identifiers, host patterns and client protocol,
// container notices and the settings file's host.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { install, plain, startQv } from './lib/qv.mjs';

const installs = [];
function freshInstall(settings) {
  const inst = install(settings);
  installs.push(inst);
  return inst;
}
after(() => installs.forEach((i) => i.cleanup()));

const NO_DISCOVERY = '--disable-proxy-discovery';
const TS = String.raw`\w{3} \w{3} \d\d \d{4} \d\d:\d\d:\d\d:\d+ GMT[+-]\d{4} \(.+\)`;
const SECRET_MASK = 'i!$?l-htzulmcv-nkc';

// Runs to the end; returns exit code and plain output.
async function runToEnd(args, settings) {
  const qv = startQv(freshInstall(settings), args);
  try {
    const { code } = await qv.waitExit();
    return { code, out: plain(qv.stdout), err: plain(qv.stderr), rawOut: qv.stdout };
  } finally {
    await qv.stop();
  }
}

// Starts a process that keeps running, waits for the line, then stops it.
async function runUntil(args, line, settings) {
  const qv = startQv(freshInstall(settings), args);
  try {
    await qv.waitFor(line);
    return { out: plain(qv.stdout), err: plain(qv.stderr) };
  } finally {
    await qv.stop();
  }
}

function lines(text) {
  return text.split('\n');
}

const HOSTS = {
  web_host: 'web.qv.test',
  enterprise_server: 'enterprise.qv.test',
  help_example_host: 'app.intranet.test',
  help_example_internal_site: 'staging-site',
  help_example_domain: 'corp.test',
};

// The visible rows of the help table, in order.
const HELP_ROWS = [
  ['-k, --key', 'Quorvane Access Key. This information is available in the local testing section of the Settings page: https://web.qv.test/accounts/settings'],
  ['-f, --folder', 'Specify the Local folder to be used for testing. This option is to be used when testing a local folder. Example: /home/ubuntu/mysite/ or C:\\windows\\mysite\\'],
  ['-h, --help', 'Display the help text.'],
  ['-V, --version', 'Display the current version of the binary.'],
  ['-F, --force', 'Using this option kills all other instances of Quorvane Local binary running on this machine with the same --local-identifier options. This option will not affect binaries running in remote servers and instances running with different --local-identifier options.'],
  ['--only', 'If you want to restrict QuorvaneLocal Binary access to few local servers and/or folders, use this option to restrict them. Usage: host1,port1,ssl?,host2,port2,ssl?. Example: localhost,8000,0,app.intranet.test,8080,1'],
  ['--force-local', 'Route all traffic via machine where QuorvaneLocal Binary is running. Local tries to fetch public urls directly, unless this option is specified.'],
  ['--verbose', 'This option sets the level of logging required. Set 1 to debug issues related to setting up connections. Set 2 for logs related to network information. Set 3 to dump all communication to local servers for each request and response. The default value for this option is 1.'],
  ['--only-gantrel', 'This option restricts Binary usage to Gantrel product, and it cannot be used for Pellam/Pelisto testing.'],
  ['--proxy-host', 'If you are behind corporate proxy setup, please specify your proxy host using this option.'],
  ['--proxy-port', 'If you are behind corporate proxy setup, please specify your proxy port using this option.'],
  ['--proxy-user', 'If you are behind corporate proxy which requires authentication, please specify your proxy username using this option. As of now, only HTTP Basic authentication is supported.'],
  ['--proxy-pass', 'If you are behind corporate proxy which requires authentication, please specify your proxy password using this option. As of now, only HTTP Basic authentication is supported.'],
  ['--local-identifier', 'If you are running multiple copies of QuorvaneLocal binary (for better performance or other reasons), please specify unique strings for Quorvane to uniquely identify them. You will need to specify the same string in Gantrel tests as well.'],
  ['--force-proxy', 'This options routes all traffic via the proxy specified - otherwise, binary tries to connect directly as well for better performance.'],
  ['--local-proxy-host', 'If your local server is behind a proxy or you are using a proxy to log all communication to your local servers - please specify your proxy host using this option.'],
  ['--local-proxy-port', 'If your local server is behind a proxy or you are using a proxy to log all communication to your local servers - please specify your proxy port using this option.'],
  ['--local-proxy-user', 'If your local server is behind a proxy, and it requies authentication - please specify your proxy username using this option.'],
  ['--local-proxy-pass', 'If your local server is behind a proxy, and it requies authentication - please specify your proxy password using this option.'],
  ['--daemon', 'Starts or stop the binary as a daemon. Accepts only 2 commands: start, stop. Start will start binary in background. Primarily used in Continous Integration server scripts.'],
  ['--enable-logging-for-api', 'Include this option to make sure this binary is exposed to Local API for debugging. For more information refer to https://web.qv.test/local-testing#local-api-debugging'],
  ['--log-file', 'Logs all the output to the file specified.'],
  ['--pac-file', 'Path to pac file with which the proxy needs to be set.'],
  ['--parallel-runs', 'Specify the number of parallel runs.'],
  ['--disable-proxy-discovery', 'Disables the Auto-Proxy Discovery'],
  ['--enable-utc-logging', 'Enables UTC Timestamp while logging'],
  ['--no-container', 'Override for container behaviour'],
  ['--include-hosts', 'This flag provides granular control over the URLs that you want to tightly bind to your tunnel. Wildcards are supported. Example : QuorvaneLocal --key YOUR_KEY --include-hosts "localhost" "127.0.0.1" "staging-site.*" ".*.corp.test". This will make sure that all traffic to localhost, 127.0.0.1, any top level domain of staging-site and all the subdomains of corp.test (all ports, both HTTP and HTTPS) will go through the tunnel.'],
  ['--exclude-hosts', 'This flag supersedes --include-hosts. This flag provides granular control over the URLs that you want to disallow from your tunnel. Wildcards are supported. Example : QuorvaneLocal --key YOUR_KEY --exclude-hosts ".*.corp.test". This will make sure that the tunnel is never used to resolve requests to any subdomain of corp.test. However, all other URLs will follow the familiar path, where we try to resolve them via the public internet first, and then fall back to the tunnel.'],
  ['--debug-utility', 'Start QuorvaneLocal in debug mode.'],
  ['--debug-url', 'Internal/Staging URL QuorvaneLocal will try to connect when started in debug mode.'],
  ['--https-ports', 'If you want to test local HTTPS server which behind a proxy, in addition to port 443, please pass comma separated port values. Example: --https-ports 8443,9443'],
  ['--disable-dashboard', 'Disable the Binary configuration console available on localhost:45454 by default'],
  ['--config-file', 'Takes a path to the YAML file with a set of parameters to be given to the Binary. Note that parameters given directly to the binary will supercede inputs in the config file. Check out our sample file here: https://web.qv.test/downloads/local_testing.yml'],
  ['--client-protocol', 'Specify your preferred communication protocol and test the behaviour of your website with it. Supported inputs are \u201cIPv4\u201d (default) and \u201cIPv6\u201d'],
];

const USAGE = [
  'To test an internal server, run:',
  './QuorvaneLocal --key <KEY>',
  'Example:',
  './QuorvaneLocal --key Tq8RmX2nWk5LcZ7hYp3F',
  '',
  'To test HTML files, run:',
  './QuorvaneLocal --key <KEY> --folder <full path to local folder>',
  'Example:',
  './QuorvaneLocal --key Tq8RmX2nWk5LcZ7hYp3F --folder /Applications/MAMP/htdocs/example/',
  '',
];

describe('help', () => {
  test('--help prints the banner, the usage text and the aligned options table, and ends with 0', async () => {
    const r = await runToEnd(['--help', NO_DISCOVERY], HOSTS);
    assert.equal(r.code, 0);
    assert.equal(r.err, '');
    const out = lines(r.out);
    assert.match(out[0], new RegExp(`^${TS} -- QuorvaneLocal v8\\.9$`));
    assert.equal(out[1], '');
    assert.deepEqual(out.slice(2, 12), USAGE);
    assert.deepEqual(out.slice(12, 14), ['', 'The following options are available:']);
    const table = out.slice(14, 14 + HELP_ROWS.length);
    const width = Math.max(...HELP_ROWS.map(([forms]) => forms.length + 2));
    assert.equal(width, 27);
    assert.deepEqual(
      table,
      HELP_ROWS.map(([forms, desc]) => `  ${forms}`.padEnd(width + 2) + desc),
    );
    for (const row of table) {
      assert.equal(row, row.trimEnd());
      assert.equal(row.slice(width, width + 2), '  ');
      assert.notEqual(row[width + 2], ' ');
    }
    assert.deepEqual(out.slice(14 + HELP_ROWS.length), [
      '',
      'View more configuration options at https://web.qv.test/local-testing/binary-params',
      '',
      '',
    ]);
    for (const hidden of ['--qv-host', '--region', '--custom-repeater', '--enterprise', '--conf', '--ntlm-username', '--identifier', '--trusted-hosts', '--forcelocal']) {
      assert.ok(!table.some((row) => row.split(/\s{2,}/)[1].split(', ').includes(hidden)), hidden);
    }
  });

  test('the older -h and --help with --version print the same usage text', async () => {
    for (const args of [['KEY', '-h'], ['--help', '--version']]) {
      const r = await runToEnd([...args, NO_DISCOVERY], HOSTS);
      assert.equal(r.code, 0, args.join(' '));
      const out = lines(r.out);
      assert.match(out[0], /-- QuorvaneLocal v8\.9$/);
      assert.deepEqual(out.slice(2, 12), USAGE);
      assert.equal(out.filter((l) => l.startsWith('  -')).length, HELP_ROWS.length);
    }
  });
});

describe('version', () => {
  for (const form of ['--version', '-V']) {
    test(`${form} prints the version line alone and ends with 0`, async () => {
      const r = await runToEnd([form, NO_DISCOVERY]);
      assert.equal(r.code, 0);
      assert.equal(r.out, 'Quorvane Local version 8.9\n');
      assert.equal(r.err, '');
    });
  }

  test('the older -version prints the banner first', async () => {
    const r = await runToEnd(['-version', NO_DISCOVERY]);
    assert.equal(r.code, 0);
    assert.match(r.out, new RegExp(`^${TS} -- QuorvaneLocal v8\\.9\\n\\nQuorvane Local version 8\\.9\\n$`));
  });
});

describe('older single-dash forms', () => {
  // Each command line keeps running with a key; the one leftover that it
  // reports shows what the older forms consumed.
  const cases = [
    { name: '-k and the key', args: ['-k', 'Tq8RmX2nWk5LcZ7hYp3F', 'zzz'], leftover: 'zzz' },
    { name: 'the key as first argument', args: ['Tq8RmX2nWk5LcZ7hYp3F', 'zzz'], leftover: 'zzz' },
    { name: '-v, -vv and -vvv', args: ['KEY', '-v', '-vv', '-vvv', 'zzz'], leftover: 'zzz' },
    { name: 'older switches', args: ['-F', '-onlyGantrel', '-forcelocal', '-forceproxy', '-skipCheck', 'KEY', 'zzz'], leftover: 'zzz' },
    {
      name: 'a -proxyHost chain',
      args: ['-proxyHost', 'proxy.test', '-proxyPort', '3128', '-proxyUser', 'u', '-proxyPass', 'pw', 'KEY', 'zzz'],
      leftover: 'zzz',
    },
    { name: '-proxyPass without -proxyUser stays', args: ['-k', 'KEY', '-proxyHost', 'proxy.test', '-proxyPass', 'pw'], leftover: '-proxyPass' },
    { name: '-proxyPort without -proxyHost stays', args: ['-k', 'KEY', '-proxyPort', '3128'], leftover: '-proxyPort' },
    { name: 'a -localProxyHost chain', args: ['-localProxyHost', 'lp.test', '-localProxyPort', '8080', 'KEY', 'zzz'], leftover: 'zzz' },
    { name: '-only and a positional server list', args: ['-only', 'KEY', 'localhost,8000,0,app.test,443,1', 'zzz'], leftover: 'zzz' },
    { name: 'a positional server list alone', args: ['KEY', 'localhost,8000,0', 'zzz'], leftover: 'zzz' },
    { name: '-f and a folder after the key', args: ['KEY', '-f', '/tmp', 'zzz'], leftover: 'zzz' },
    { name: '-r, -parallelRuns, -logFile and -pacFile', args: ['-r', 'eu', '-parallelRuns', '5', '-logFile', '/tmp/x.log', '-pacFile', '/tmp/p.pac', 'KEY', 'zzz'], leftover: 'zzz' },
    { name: '-localIdentifier', args: ['KEY', '-localIdentifier', 'build-7', 'zzz'], leftover: 'zzz' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const line = `Unrecognized argument will be ignored: ${c.leftover}`;
      const r = await runUntil([...c.args, NO_DISCOVERY], line);
      assert.equal(r.out.split('Unrecognized argument').length, 2, r.out);
      assert.match(r.out, new RegExp(`${TS} -- \\[WARNING\\] ${line.replace(/[.*+?]/g, '\\$&')}\\n`));
    });
  }

  test('the older identifier forms print no identifier lines', async () => {
    const r = await runUntil(['KEY', '-tunnelIdentifier', 'a', '-uniqueIdentifier', 'b', 'zzz', NO_DISCOVERY], 'ignored: zzz');
    assert.ok(!r.out.includes('local-identifier'), r.out);
  });

  test('with --enterprise leftovers are ignored silently', async () => {
    // The settings file is read right after the leftovers would be reported.
    const r = await runUntil(['--enterprise', 'KEY', 'zzz', NO_DISCOVERY], 'Setting host from config', { qv_host: 'api.test' });
    assert.ok(!r.out.includes('Unrecognized'), r.out);
  });

  test('a leftover that stood where a secret belongs is shown masked', async () => {
    const r = await runUntil(['--key', 'KEY', '--proxy-pass', '-s3cret', NO_DISCOVERY], `ignored: ${SECRET_MASK}`);
    assert.ok(!(r.out + r.err).includes('s3cret'));
  });

  test('only -f and a folder with the dashboard disabled end with 2001', async () => {
    const r = await runToEnd(['-f', '/tmp', '--disable-dashboard', NO_DISCOVERY]);
    assert.equal(r.code, 2);
    assert.match(r.err, /Please provide the "--key" parameter followed by your Quorvane key\n/);
    assert.match(r.err, /DATA_INSUFFICIENT:2001 https:\/\/\S+\/2001\n/);
  });
});

describe('local identifiers', () => {
  test('a custom identifier is announced with two blanks before it', async () => {
    const r = await runUntil(['--key', 'KEY', '--local-identifier', 'build-7', NO_DISCOVERY], 'tunnel is:');
    assert.match(r.out, new RegExp(`${TS} -- Setting a custom local-identifier\\.\\.\\.\\n${TS} -- The local-identifier for this tunnel is:  build-7\\n`));
  });

  test('an empty identifier is a warning, not a failure', async () => {
    const r = await runUntil(['--key', 'KEY', '--local-identifier', '', 'zzz', NO_DISCOVERY], 'ignored: zzz');
    assert.match(r.out, /\[WARNING\] "--local-identifier" flag used but no identifier supplied\n/);
    assert.ok(!r.out.includes('tunnel is:'));
  });

  const failures = [
    {
      name: 'a reserved identifier ends with 1004 and exit code 126',
      args: ['--key', 'KEY', '--local-identifier', 'quorvane-fork-3'],
      code: 126,
      err: [/\[ERROR\] "quorvane-fork-3" is a reserved name, please use a different local identifier\n/, /\[ERROR\] SYS_CONFLICT:1004 https:\/\/\S+\/1004\n/],
    },
    {
      name: 'an older reserved identifier ends the same way',
      args: ['KEY', '-localIdentifier', 'quorvane-fork'],
      code: 126,
      err: [/"quorvane-fork" is a reserved name/],
    },
    {
      name: 'the app identifier outside app mode is reserved',
      args: ['--key', 'KEY', '--identifier', 'm1:x', '--local-identifier', 'nativeapp:m1'],
      code: 126,
      err: [/"nativeapp:m1" is a reserved name/],
    },
    ...['a/b', 'a?b', 'a%b', 'a b'].map((id) => ({
      name: `identifier ${JSON.stringify(id)} ends with 3003 and exit code 127`,
      args: ['--key', 'KEY', '--local-identifier', id],
      code: 127,
      err: [
        /\[ERROR\] Local identifier can only be an alphanumeric string without special characters like %, \?, \/, or whitespace\n.*\[ERROR\] Please rename your identifier and try again\n.*\[ERROR\] DATA_INCORRECT:3003 https:\/\/\S+\/3003\n/,
      ],
    })),
    {
      name: 'an older malformed identifier ends with 3003',
      args: ['KEY', '-uniqueIdentifier', 'x/y'],
      code: 127,
      err: [/DATA_INCORRECT:3003/],
    },
  ];
  for (const f of failures) {
    test(f.name, async () => {
      const r = await runToEnd([...f.args, NO_DISCOVERY]);
      assert.equal(r.code, f.code, r.out + r.err);
      for (const re of f.err) assert.match(r.err, re);
      assert.ok(!r.out.includes(' *** Error'), r.out);
    });
  }
});

describe('host patterns and client protocol', () => {
  test('refused patterns are warned about, then the two closing warnings', async () => {
    const r = await runUntil(
      ['--key', 'KEY', '--include-hosts', 'a(b)', '*abc', 'ok.test', '--exclude-hosts', 'x!y', NO_DISCOVERY],
      /x!y\n.*\n.*or contact support\n/,
    );
    const warnings = lines(r.out).filter((l) => l.includes('[WARNING]')).map((l) => l.replace(/^.* -- \[WARNING\] /, ''));
    assert.deepEqual(warnings, [
      'Invalid expression supplied, cannot apply pattern: *abc',
      'Restricted expression supplied, cannot apply pattern: a(b)',
      "The allowed wildcards are: '*', '+', '?', '.'",
      'For more information, check out help section by passing --help, or contact support',
      'Restricted expression supplied, cannot apply pattern: x!y',
      "The allowed wildcards are: '*', '+', '?', '.'",
      'For more information, check out help section by passing --help, or contact support',
    ]);
  });

  test('unsafe patterns and bad networks are kept out of matching with a notice', async () => {
    const r = await runUntil(
      ['--key', 'KEY', '--include-hosts', 'a*b*c*d*e*f*g*h*i*', '10.0.0.0/33', '10.0.0.0/8', NO_DISCOVERY, 'leftover'],
      'ignored: leftover',
    );
    assert.match(r.out, new RegExp(`${TS} -- Provided regex a\\*b\\*c\\*d\\*e\\*f\\*g\\*h\\*i\\* is not safe\\n`));
    assert.match(r.out, /-- Exception .+ when forming subnets for 10\.0\.0\.0\/33\n/);
    assert.ok(!r.out.includes('for 10.0.0.0/8'));
    assert.ok(!r.out.includes('[WARNING] Invalid'));
  });

  const protocols = [
    { value: 'IPv6', out: ['client-protocol supplied as ipv6, please make sure your webservers support communication using ipv6'], level: '' },
    { value: 'ipv4', out: ['client-protocol supplied as ipv4, please make sure your webservers support communication using ipv4'], level: '' },
    { value: 'IPX', out: ['client-protocol supplied as "ipx", which is not recognized', 'Setting client-protocol as IPv4 (default)'], level: '[WARNING] ' },
  ];
  for (const p of protocols) {
    test(`--client-protocol ${p.value}`, async () => {
      const r = await runUntil(['--key', 'KEY', '--client-protocol', p.value, 'zzz', NO_DISCOVERY], 'ignored: zzz');
      for (const line of p.out) assert.ok(r.out.includes(` -- ${p.level}${line}\n`), r.out);
    });
  }
});

describe('container notices and the settings file', () => {
  test('in a container the worker repeats the notice and attaches to the public interface', async () => {
    const dockerenv = path.join(fs.mkdtempSync('/tmp/qv-cli-'), '.dockerenv');
    fs.writeFileSync(dockerenv, '');
    const r = await runUntil(['--key', 'KEY', NO_DISCOVERY], 'Attaching services to public interface', { docker_env_path: dockerenv });
    assert.match(r.out, new RegExp(`${TS} -- Container runtime environment detected\\n${TS} -- Attaching services to public interface\\n`));
    fs.rmSync(path.dirname(dockerenv), { recursive: true, force: true });
  });

  test('--no-container prints the two override notices', async () => {
    const r = await runUntil(['--key', 'KEY', '--no-container', NO_DISCOVERY], 'You will not be able');
    assert.match(
      r.out,
      /-- Override for container behaviour passed, services aren\u2019t attached to public interface\n.* -- You will not be able to use the Local Console, or access Local features on Quorvane Pellam and App Pellam\n/,
    );
  });

  test('qv_host of the settings file, also under a --conf name that begins with "/"', async () => {
    const inst = freshInstall({ qv_host: 'api.from-file.test' });
    fs.mkdirSync(path.join(inst.dir, 'conf'));
    fs.writeFileSync(path.join(inst.dir, 'conf', 'other.json'), JSON.stringify({ qv_host: 'api.other.test' }));
    for (const [args, host] of [
      [[], 'api.from-file.test'],
      [['--conf', '/conf/other.json'], 'api.other.test'],
    ]) {
      const qv = startQv(inst, ['--key', 'KEY', '--qv-host', 'flag.test', ...args, NO_DISCOVERY]);
      try {
        await qv.waitFor(`Setting host from config : ${host}\n`);
      } finally {
        await qv.stop();
      }
    }
  });
});
