// The rules of the page's fields and their messages. A rule gives the first
// problem of a value as the message the user sees, the field's name in front,
// or null.
export type Schema = (name: string, value: string) => string | null;

// The access key: its own messages, in the order the rules are checked.
export const accessKeySchema: Schema = (_, value) => {
  if (value === '') return 'Access Key is not allowed to be empty';
  if (!/^[A-Za-z0-9+/=-]*$/.test(value)) return 'Access Key should only contain characters in the ranges 0-9, a-b & A-Z';
  if (value.length !== 20) return 'Access Key should be 20 characters long';
  return null;
};

const IPV4_PART = '(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = `(?:${IPV4_PART}\\.){3}${IPV4_PART}`;
const H16 = '[0-9A-Fa-f]{1,4}';
const LS32 = `(?:${H16}:${H16}|${IPV4})`;
// RFC 3986: every way of writing an IPv6 address, and the future format.
const IPV6 = [
  `(?:${H16}:){6}${LS32}`,
  `::(?:${H16}:){5}${LS32}`,
  `(?:${H16})?::(?:${H16}:){4}${LS32}`,
  `(?:(?:${H16}:){0,1}${H16})?::(?:${H16}:){3}${LS32}`,
  `(?:(?:${H16}:){0,2}${H16})?::(?:${H16}:){2}${LS32}`,
  `(?:(?:${H16}:){0,3}${H16})?::${H16}:${LS32}`,
  `(?:(?:${H16}:){0,4}${H16})?::${LS32}`,
  `(?:(?:${H16}:){0,5}${H16})?::${H16}`,
  `(?:(?:${H16}:){0,6}${H16})?::`,
].join('|');
const IP_FUTURE = "v[0-9A-Fa-f]+\\.[A-Za-z0-9\\-._~!$&'()*+,;=:]+";
const IP = new RegExp(`^(?:${IPV4}|${IPV6}|${IP_FUTURE})$`);

// Characters no host name holds: control characters, blanks and these.
const NOT_IN_HOST = /[@:/\\#!$&'()*+,;=?]/;
const controlOrBlank = (v: string) => [...v].some((c) => c.charCodeAt(0) <= 0x20 || c.charCodeAt(0) === 0x7f);
const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

// A host name in its ASCII (punycode) form, or null when it cannot be one.
function asciiHost(host: string): string | null {
  if ([...host].every((c) => c.charCodeAt(0) < 0x80)) return host;
  try {
    return new URL(`http://${host}/`).hostname;
  } catch {
    return null;
  }
}

export function isHostName(value: string): boolean {
  if (value.length > 256 || NOT_IN_HOST.test(value) || controlOrBlank(value)) return false;
  const host = asciiHost(value);
  if (host === null) return false;
  const labels = host.split('.');
  if (!labels.every((l) => LABEL.test(l))) return false;
  return /^[A-Za-z]/.test(labels[labels.length - 1]);
}

export const proxyHostSchema: Schema = (name, value) => {
  if (value === '') return `${name} is not allowed to be empty`;
  if (IP.test(value) || isHostName(value)) return null;
  return `${name} must be a valid hostname`;
};

// A decimal number, with blanks around it, a sign, a fraction and an exponent.
const NUMBER = /^\s*([+-]?)(\d*)(?:\.(\d*))?(?:e([+-]?\d+))?\s*$/i;
// The number's digits as a double keeps them, without its sign.
function keepsDigits(value: number, integer: string, fraction: string, exponent: string | undefined): boolean {
  if (exponent !== undefined) return true;
  const shown = String(Math.abs(value));
  if (/e/i.test(shown)) return true;
  const whole = integer.replace(/^0+(?=\d)/, '') || '0';
  const decimals = fraction.replace(/0+$/, '');
  return shown === (decimals ? `${whole}.${decimals}` : whole);
}

// The port is checked as a number but kept as the text typed.
export const proxyPortSchema: Schema = (name, value) => {
  const m = NUMBER.exec(value);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return `${name} must be a number`;
  const number = Number(value.trim());
  if (!Number.isFinite(number)) return `${name} must be a number`;
  if (Math.abs(number) > Number.MAX_SAFE_INTEGER || !keepsDigits(number, m[2], m[3] ?? '', m[4]))
    return `${name} must be a safe number`;
  if (!Number.isInteger(number) || number < 0 || number > 65535) return `${name} must be a valid port`;
  return null;
};

export const anyTextSchema: Schema = () => null;

// The error text of a field's value, or null.
export function validateField(name: string, schema: Schema, value: string): string | null {
  return schema(name, value);
}
