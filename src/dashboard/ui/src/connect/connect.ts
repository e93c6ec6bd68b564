// The connect page: the service's web pages load it in a frame and post it
// {authToken, forceLocal}; it turns that into a configure request and answers
// with the dashboard connection state.
import { DASHBOARD_ORIGIN, STAGING_DOMAIN, WEB_DOMAIN } from '../constants';
import { type ConfigBody, readStoredConfig, storeConfig } from '../lib/storedConfig';

const under = (host: string, domain: string) => !!domain && (host === domain || host.endsWith(`.${domain}`));

// A sender is trusted when it is an https page of the service's web or
// staging domain, or the dashboard's own pages.
export function isTrustedOrigin(origin: string, domains = [WEB_DOMAIN, STAGING_DOMAIN]): boolean {
  if (origin === DASHBOARD_ORIGIN) return true;
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && domains.some((d) => under(url.hostname.toLowerCase(), d.toLowerCase()));
}

export type ConnectRequest = { authToken: string; forceLocal: boolean | number | string };

// The message's members, checked: a non-empty key text and a flag.
export function readConnectRequest(data: unknown): ConnectRequest | null {
  if (!data || typeof data !== 'object') return null;
  const { authToken, forceLocal } = data as Record<string, unknown>;
  if (typeof authToken !== 'string' || authToken.trim() === '') return null;
  if (!['boolean', 'number', 'string'].includes(typeof forceLocal)) return null;
  return { authToken, forceLocal: forceLocal as ConnectRequest['forceLocal'] };
}

type Reply = (text: string) => void;

export async function connect(request: ConnectRequest, reply: Reply, fetchImpl: typeof fetch = fetch) {
  const body: ConfigBody = { ...(readStoredConfig() ?? {}) };
  if (Object.keys(body).length > 0) body.authenticationSource = 'iframe-persistence';
  body.key = request.authToken;
  body.forceLocal = request.forceLocal;
  let res: Response;
  try {
    res = await fetchImpl(`${DASHBOARD_ORIGIN}/configure`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (e) {
    console.error(e);
    reply(JSON.stringify({ status: false }));
    return;
  }
  if (!res.ok) {
    let text: string;
    try {
      text = await res.text();
    } catch {
      text = '';
    }
    console.error(text ? `${res.statusText}  ${text}` : res.statusText);
    reply(JSON.stringify({ status: false }));
    return;
  }
  // Only preferences are kept; the key stays in memory.
  storeConfig(body);
  let state: unknown;
  try {
    state = await res.json();
  } catch {
    state = { status: false };
  }
  reply(JSON.stringify(state));
}

// Handles each message once.
export function listen(target: Window = window) {
  const seen = new WeakSet<object>();
  target.addEventListener('message', (event: MessageEvent) => {
    if (seen.has(event)) return;
    seen.add(event);
    if (!isTrustedOrigin(event.origin)) return;
    const request = readConnectRequest(event.data ?? {});
    if (!request) return;
    const source = event.source as Window | null;
    if (!source) return;
    connect(request, (text) => source.postMessage(text, event.origin));
  });
}
