export type EventRecord = { name: string; [member: string]: unknown };

// randomUUID exists only in secure contexts; the page may be opened by another
// host name than localhost.
function uuid4(): string {
  const c: Crypto = globalThis.crypto;
  if (typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const sessionId = uuid4();

const withSession = (record: EventRecord) => ({ ...record, sessionId, clientTime: performance.now() });

export const sendEvent = (record: EventRecord) =>
  fetch('/send_event', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(withSession(record)),
  });

export const sendEventSilent = (record: EventRecord) =>
  sendEvent(record).catch((e) => {
    console.error(e);
  });

export function sendBeacon(record: EventRecord) {
  if (typeof navigator !== 'undefined' && navigator.sendBeacon) {
    navigator.sendBeacon('/send_event', JSON.stringify(withSession(record)));
  }
}
