import { type EventRecord, sendBeacon } from './analytics';

const registered = new Set<string>();

// Sends the record as a beacon whenever the page is left, from now on for the
// rest of the page's life (once per distinct record).
export function beaconOnExit(record: EventRecord) {
  const id = JSON.stringify(record);
  if (registered.has(id)) return;
  registered.add(id);
  window.addEventListener('pagehide', () => sendBeacon(record));
}
