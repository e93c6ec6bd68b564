import { describe, expect, it } from 'vitest';
import { CmdBuilder, WindowsCmdBuilder, builderFor, detectOS, type SettingItem } from '../containers/CLIBuilder/builder';

const KEY = 'aB3dE5fG7hJ9kL1mN2pQ';
const item = (name: string, value: unknown): SettingItem => ({ name, value });
// The dashboard form's items in the server's order, all empty.
const form = (values: Record<string, unknown>): SettingItem[] =>
  ['key', 'forceLocal', 'proxyHost', 'proxyPort', 'proxyUser', 'proxyPass', 'forceProxy', 'verbose', 'logFile', 'only',
    'pacFile', 'proxyType', 'httpsPorts', 'includeHosts', 'excludeHosts', 'localFolderPath'].map((n) =>
    item(n, values[n] ?? (['forceLocal', 'forceProxy', 'verbose', 'proxyType'].includes(n) ? false : '')),
  );

// settings -> [macOS/Linux command, Windows command, masked macOS/Linux command]
const cases: [string, SettingItem[], string, string, string][] = [
  ['only the key', form({ key: KEY }), `./QuorvaneLocal --key ${KEY}`, `QuorvaneLocal.exe --key ${KEY}`, './QuorvaneLocal --key a••••••2pQ'],
  [
    'the key with a local identifier, written as its own flag',
    form({ key: `${KEY}-office-laptop` }),
    `./QuorvaneLocal --key ${KEY} --local-identifier office-laptop`,
    `QuorvaneLocal.exe --key ${KEY} --local-identifier office-laptop`,
    './QuorvaneLocal --key a••••••2pQ --local-identifier office-laptop',
  ],
  [
    'every kind of item, in the answer order',
    form({
      key: KEY, forceLocal: true, proxyHost: '10.0.0.5', proxyPort: '3128', proxyUser: 'dana', proxyPass: 'hunter2',
      forceProxy: 'true', verbose: true, logFile: '/tmp/qv.log', only: 'localhost,8800,0', pacFile: '/etc/p.pac',
      httpsPorts: '8443,4885', includeHosts: 'localhost,.*.corp.example', excludeHosts: ['.*.cdn.example'], localFolderPath: '/srv/site',
    }),
    `./QuorvaneLocal --key ${KEY} --force-local --proxy-host 10.0.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass hunter2 --force-proxy --verbose 3 --log-file /tmp/qv.log --only localhost,8800,0 --pac-file /etc/p.pac --https-ports 8443,4885 --include-hosts "localhost" ".*.corp.example" --exclude-hosts ".*.cdn.example" --folder /srv/site`,
    `QuorvaneLocal.exe --key ${KEY} --force-local --proxy-host 10.0.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass hunter2 --force-proxy --verbose 3 --log-file /tmp/qv.log --only localhost,8800,0 --pac-file /etc/p.pac --https-ports 8443,4885 --include-hosts "localhost" ".*.corp.example" --exclude-hosts ".*.cdn.example" --folder /srv/site`,
    `./QuorvaneLocal --key a••••••2pQ --force-local --proxy-host 10.0.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass ••••••• --force-proxy --verbose 3 --log-file /tmp/qv.log --only localhost,8800,0 --pac-file /etc/p.pac --https-ports 8443,4885 --include-hosts "localhost" ".*.corp.example" --exclude-hosts ".*.cdn.example" --folder /srv/site`,
  ],
  [
    'a MITM proxy writes the local-proxy flags, values unchanged',
    form({ key: KEY, proxyHost: 'proxy.example', proxyPort: 8080, proxyUser: 'u', proxyPass: 'p w', forceProxy: true, proxyType: 'true' }),
    `./QuorvaneLocal --key ${KEY} --local-proxy-host proxy.example --local-proxy-port 8080 --local-proxy-user u --local-proxy-pass 'p w' --force-proxy`,
    `QuorvaneLocal.exe --key ${KEY} --local-proxy-host proxy.example --local-proxy-port 8080 --local-proxy-user u --local-proxy-pass "p w" --force-proxy`,
    './QuorvaneLocal --key a••••••2pQ --local-proxy-host proxy.example --local-proxy-port 8080 --local-proxy-user u --local-proxy-pass ••• --force-proxy',
  ],
  [
    'values a shell would read are quoted, so pasting the line runs nothing else',
    form({ key: KEY, logFile: '/tmp/my logs/$(id).log', proxyPass: `it's"\\`, includeHosts: 'a$b.example' }),
    `./QuorvaneLocal --key ${KEY} --proxy-pass 'it'\\''s"\\' --log-file '/tmp/my logs/$(id).log' --include-hosts 'a$b.example'`,
    `QuorvaneLocal.exe --key ${KEY} --proxy-pass "it's\\"\\\\" --log-file "/tmp/my logs/$(id).log" --include-hosts "a$b.example"`,
    `./QuorvaneLocal --key a••••••2pQ --proxy-pass •••••• --log-file '/tmp/my logs/$(id).log' --include-hosts 'a$b.example'`,
  ],
  [
    'empty, false and zero values and empty host lists give nothing',
    [item('key', KEY), item('verbose', false), item('includeHosts', []), item('excludeHosts', ''), item('proxyPort', 0), item('logFile', null), item('only', undefined)],
    `./QuorvaneLocal --key ${KEY}`,
    `QuorvaneLocal.exe --key ${KEY}`,
    './QuorvaneLocal --key a••••••2pQ',
  ],
];

describe('command-line builder', () => {
  it.each(cases)('%s', (_, items, unix, windows, masked) => {
    expect(new CmdBuilder(items).generateCommandLine()).toBe(unix);
    expect(new WindowsCmdBuilder(items).generateCommandLine()).toBe(windows);
    const shown = new CmdBuilder(items).generateMaskedCommandLine();
    expect(shown).toBe(masked);
    expect(shown).not.toContain(KEY);
  });

  it('never shows a secret in the masked line, whatever it holds', () => {
    const secrets = ['hunter2', 'with blank', `quo"te`, '•', '--key'];
    for (const secret of secrets) {
      const items = [item('key', `${KEY}-id`), item('proxyUser', 'u'), item('proxyPass', secret), item('proxyType', true)];
      for (const b of [new CmdBuilder(items), new WindowsCmdBuilder(items)]) {
        const masked = b.generateMaskedCommandLine();
        expect(masked).not.toContain(KEY);
        expect(masked.split('--local-proxy-pass ')[1]).toBe('•'.repeat([...secret].length));
      }
    }
  });

  it('shows what the client shows of its secrets as it is, with the identifier of the user record', () => {
    const items = [
      item('key', 'a••••••2pQ'), item('proxyHost', '10.0.0.1'), item('proxyPort', '3128'), item('proxyUser', 'u'), item('proxyPass', '•••••••'),
    ];
    expect(new CmdBuilder(items, 'office').generateMaskedCommandLine()).toBe(
      './QuorvaneLocal --key a••••••2pQ --local-identifier office --proxy-host 10.0.0.1 --proxy-port 3128 --proxy-user u --proxy-pass •••••••',
    );
    expect(new WindowsCmdBuilder(items).generateMaskedCommandLine()).toBe(
      'QuorvaneLocal.exe --key a••••••2pQ --proxy-host 10.0.0.1 --proxy-port 3128 --proxy-user u --proxy-pass •••••••',
    );
  });

  it.each([
    ['5.0 (Windows NT 10.0; Win64; x64)', 'Windows', 'QuorvaneLocal.exe'],
    ['5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'MacOS', './QuorvaneLocal'],
    ['5.0 (X11; Linux x86_64)', 'Linux', './QuorvaneLocal'],
    ['5.0 (X11; CrOS x86_64)', 'UNIX', './QuorvaneLocal'],
    ['5.0', 'Unknown OS', './QuorvaneLocal'],
  ])('a browser reporting %s is %s', (appVersion, os, executable) => {
    expect(detectOS(appVersion)).toBe(os);
    expect(builderFor(appVersion, [item('key', KEY)]).generateCommandLine()).toBe(`${executable} --key ${KEY}`);
  });
});
