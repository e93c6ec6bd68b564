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

// What the screens show of an access key: its first character, six bullets
// and its last three characters.
export function maskKey(key?: string | null): string {
  if (!key) return '';
  return `${key[0]}${'•'.repeat(6)}${key.slice(-3)}`;
}

// The label of a form field as an event name: upper case, blanks as "_".
export const eventName = (label: string, suffix: string) => `${label.toUpperCase().replace(/ /g, '_')}${suffix}`;
