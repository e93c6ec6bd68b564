export const getDateAfterDay = (time: number, days: number) => time + days * 86400000;

export const isAppIdentifier = (identifier?: string | null) => !!identifier && identifier.includes('nativeapp:');

export function extractAuthToken(key?: string | null): string | undefined {
  if (!key) return undefined;
  const i = key.indexOf('-');
  return i === -1 ? key : key.slice(0, i);
}

export function extractLocalIdentifier(key?: string | null): string | undefined {
  if (!key) return undefined;
  const parts = key.split('-');
  return parts.length > 1 ? parts[1] : undefined;
}

export const isValidKey = (key?: string | null) => !!key && !key.includes('-');

// What a page may show of a secret: the client sends the key and proxy
// passwords only in these forms. A shown form, or the fixed mask of the
// client's logs (or the part of it before its first "-"), is never a key or a
// password, so none is ever sent back as one.
const LOG_MASK = 'i!$?l-htzulmcv-nkc';
export const isShownSecret = (text: unknown) =>
  typeof text === 'string' && (text.includes('•') || text === LOG_MASK || text === LOG_MASK.split('-')[0]);

// What the screens show of an access key: its first character, six bullets
// and its last three characters; a key the client already shows that way
// stays as it is.
export function maskKey(key?: string | null): string {
  if (!key) return '';
  if (isShownSecret(key)) return key;
  return `${key[0]}${'•'.repeat(6)}${key.slice(-3)}`;
}

// The label of a form field as an event name: upper case, blanks as "_".
export const eventName = (label: string, suffix: string) => `${label.toUpperCase().replace(/ /g, '_')}${suffix}`;
