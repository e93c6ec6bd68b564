import { isShownSecret, maskKey } from '../../utils';

// The command line that starts a client with the settings the running client
// reports (the items of the last settings-form answer), for macOS and Linux
// shells and for Windows.

export type SettingItem = { name: string; value?: unknown };

type Secret = 'key' | 'password';
// One argument: a flag and, when it takes one, its value (or values).
type Arg = { flag: string; values: string[]; quoteAll?: boolean; secret?: Secret };

const PROXY_TO_LOCAL: Record<string, string> = {
  'proxy-host': 'local-proxy-host',
  'proxy-port': 'local-proxy-port',
  'proxy-user': 'local-proxy-user',
  'proxy-pass': 'local-proxy-pass',
};
const PASSWORD_FLAGS = ['proxy-pass', 'local-proxy-pass'];

// forceLocal -> force-local, includeHosts -> include-hosts.
export const flagName = (name: string) =>
  name
    .split(/(?=[A-Z])/)
    .map((p) => p.toLowerCase())
    .join('-');

const isTrue = (v: unknown) => v === true || v === 'true';
const present = (v: unknown) => v !== false && v !== '' && v !== 0 && v !== undefined && v !== null;

const hostList = (v: unknown): string[] =>
  (Array.isArray(v) ? v.map(String) : String(v).split(',')).filter((h) => h !== '');

// The client's settings form shows the key as its shown form, without the
// local identifier, which the form's user record names; the command line
// takes them as two flags. A key followed by "-" and the identifier is split.
function keyArgs(value: string, localIdentifier: string): Arg[] {
  const dash = isShownSecret(value) ? -1 : value.indexOf('-');
  if (dash === -1) {
    const args: Arg[] = [{ flag: 'key', values: [value], secret: 'key' }];
    if (localIdentifier) args.push({ flag: 'local-identifier', values: [localIdentifier] });
    return args;
  }
  const args: Arg[] = [{ flag: 'key', values: [value.slice(0, dash)], secret: 'key' }];
  const identifier = value.slice(dash + 1);
  if (identifier) args.push({ flag: 'local-identifier', values: [identifier] });
  return args;
}

export { maskKey };
// One bullet per character; what the client shows of a password stays.
export const maskPassword = (password: string) => (isShownSecret(password) ? password : '•'.repeat([...password].length));

// Quoting for a POSIX shell: plain words stay as they are, anything else goes
// in single quotes, so no value can run a command when the line is pasted.
const PLAIN = /^[A-Za-z0-9_@%+=:,./-]+$/;
function posixQuote(v: string, always = false): string {
  if (always && !/["$`\\!]/.test(v)) return `"${v}"`;
  if (!always && PLAIN.test(v)) return v;
  return `'${v.replace(/'/g, `'\\''`)}'`;
}

// Quoting for Windows: double quotes as the C runtime reads them (a quote
// inside is escaped with a backslash, backslashes before a quote doubled).
function windowsQuote(v: string, always = false): string {
  if (!always && PLAIN.test(v)) return v;
  const inner = v.replace(/(\\*)"/g, '$1$1\\"').replace(/(\\+)$/, '$1$1');
  return `"${inner}"`;
}

export class CmdBuilder {
  executable = './QuorvaneLocal';
  protected items: SettingItem[];
  protected mitm = false;

  protected localIdentifier: string;

  constructor(items: SettingItem[], localIdentifier = '') {
    this.items = items;
    this.localIdentifier = localIdentifier;
  }

  protected quote(value: string, always = false) {
    return posixQuote(value, always);
  }

  protected args(): Arg[] {
    this.mitm = false;
    const args: Arg[] = [];
    for (const item of this.items) {
      const flag = item.name === 'localFolderPath' ? 'folder' : flagName(item.name);
      const value = present(item.value) ? item.value : undefined;
      if (flag === 'proxy-type') {
        if (isTrue(value)) this.mitm = true;
      } else if (flag === 'verbose') {
        if (value !== undefined) args.push({ flag, values: ['3'] });
      } else if (flag === 'include-hosts' || flag === 'exclude-hosts') {
        const hosts = value === undefined ? [] : hostList(value);
        if (hosts.length) args.push({ flag, values: hosts, quoteAll: true });
      } else if (value === undefined) {
        // no argument
      } else if (isTrue(value)) {
        args.push({ flag, values: [] });
      } else if (flag === 'key') {
        args.push(...keyArgs(String(value), this.localIdentifier));
      } else {
        args.push({ flag, values: [String(value)], secret: PASSWORD_FLAGS.includes(flag) ? 'password' : undefined });
      }
    }
    if (this.mitm) for (const a of args) a.flag = PROXY_TO_LOCAL[a.flag] ?? a.flag;
    return args;
  }

  private render(masked: boolean) {
    const words = this.args().map(({ flag, values, quoteAll, secret }) => {
      const shown = values.map((v) => {
        if (masked && secret === 'key') return maskKey(v);
        if (masked && secret === 'password') return maskPassword(v);
        return this.quote(v, quoteAll);
      });
      return [`--${flag}`, ...shown].join(' ');
    });
    return [this.executable, ...words].join(' ');
  }

  // The full command, for the clipboard.
  generateCommandLine() {
    return this.render(false);
  }

  // The command as the screen shows it: the key and passwords masked.
  generateMaskedCommandLine() {
    return this.render(true);
  }
}

export class WindowsCmdBuilder extends CmdBuilder {
  executable = 'QuorvaneLocal.exe';

  protected quote(value: string, always = false) {
    return windowsQuote(value, always);
  }
}

// The operating system the browser reports; each later match wins.
export function detectOS(appVersion: string): string {
  let os = 'Unknown OS';
  if (appVersion.includes('Win')) os = 'Windows';
  if (appVersion.includes('Mac')) os = 'MacOS';
  if (appVersion.includes('X11')) os = 'UNIX';
  if (appVersion.includes('Linux')) os = 'Linux';
  return os;
}

export const builderFor = (appVersion: string, items: SettingItem[], localIdentifier = '') =>
  detectOS(appVersion) === 'Windows' ? new WindowsCmdBuilder(items, localIdentifier) : new CmdBuilder(items, localIdentifier);
