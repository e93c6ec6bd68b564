// The only code that talks to the dashboard server.
import { NETWORK_LOGS_PORT, TEXTS } from '../constants';
import { type ConfigBody, storeConfig } from '../lib/storedConfig';
import type { ConnectionState, Failure, FormAnswer } from '../store/types';
import { isShownSecret } from '../utils';

const JSON_HEADERS = { 'Content-Type': 'application/json' };

const failure = (message: unknown): Failure => ({ message: typeof message === 'string' ? message : String(message) });

// A failure as the store keeps it: a record with a message, whatever was
// thrown (a request that got no answer, an answer that is not JSON).
export function toFailure(e: unknown): Failure {
  if (e !== null && typeof e === 'object' && 'unreachable' in e && e.unreachable === true) return UNREACHABLE;
  return failure(e !== null && typeof e === 'object' && 'message' in e ? e.message : e);
}

// A success answer's JSON; otherwise fails with the answer's "msg" (an answer
// that is not JSON fails with the JSON reader's text).
async function answer<T>(res: Response): Promise<T> {
  if (res.ok) return res.json();
  let body: { msg?: unknown };
  try {
    body = await res.json();
  } catch (e) {
    throw toFailure(e);
  }
  throw failure(body?.msg ?? res.statusText);
}

// A request that got no answer at all: the client's port is closed, the
// client has stopped. Said in plain words, not the browser's.
export const UNREACHABLE: Failure = { message: TEXTS.clientStopped, unreachable: true };

async function send(path: string, init?: RequestInit): Promise<Response> {
  try {
    return await fetch(path, init);
  } catch {
    throw UNREACHABLE;
  }
}

async function request<T>(path: string, init?: RequestInit): Promise<T> {
  return answer<T>(await send(path, init));
}

// Whether the client still answers (with anything).
export async function clientAnswers(): Promise<boolean> {
  try {
    await fetch('/status', { cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}

const post = <T>(path: string, body?: unknown) =>
  request<T>(path, {
    method: 'POST',
    headers: JSON_HEADERS,
    body: body === undefined ? undefined : JSON.stringify(body),
  });

export const authApi = {
  fetchConnectionStatus: () => request<ConnectionState>('/status'),
  postConnectionRequest: (accessKey: string) => post<ConnectionState>('/authorize', { accessKey }),
  disconnectConnection: () => post<{ status: boolean }>('/disconnect'),
  reconnectConnection: () => post<{ status: boolean }>('/reconnect'),
  killConnection: () => post<{ status: boolean }>('/kill'),
};

// The members of a configure body that carry secrets. Left empty, or holding
// what the page was shown of them, they are left out: the client keeps its own.
const SECRET_MEMBERS = ['key', 'proxyPass'];
export function withoutUntouchedSecrets(body: ConfigBody): ConfigBody {
  const sent = { ...body };
  for (const name of SECRET_MEMBERS) {
    const value = sent[name];
    if (value === undefined || value === null || value === '' || isShownSecret(value)) delete sent[name];
  }
  return sent;
}

export const configApi = {
  async fetchParameters(subset = ''): Promise<FormAnswer> {
    const res = await send(`/configure?subset=${encodeURIComponent(subset)}`);
    if (!res.ok) throw failure(res.statusText);
    return res.json();
  },
  async postConfig(data: ConfigBody, appMode: boolean): Promise<ConnectionState> {
    const body = withoutUntouchedSecrets(data);
    if (!body.authenticationSource) body.authenticationSource = 'kavrel-api';
    const result = await post<ConnectionState>('/configure', body);
    // Only preferences are kept: the stored record never holds a secret.
    if (appMode) storeConfig(body);
    return result;
  },
};

// The command line that starts a client with the running client's settings,
// secrets included: asked for at the moment it is copied and handed straight
// to the clipboard, never kept by the page. Only this page may ask for it.
export async function fetchCommandLine(shell: 'posix' | 'windows'): Promise<string> {
  const { command } = await request<{ command: string }>('/cli-command', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ shell }),
    cache: 'no-store',
  });
  return command;
}

// The dashboard's debug requests answer JSON whatever their status; a request
// that gets no answer, or an answer that is not JSON, fails.
async function debugPost<T>(path: string, body: unknown): Promise<T> {
  const res = await fetch(path, { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(body), cache: 'no-store' });
  return res.json();
}

export const debugApi = {
  repeaterHttpRequest: <T>(body: unknown) => debugPost<T>('/debug/repeater-http-request', body),
  vanillaHttpRequest: <T>(body: unknown) => debugPost<T>('/debug/vanilla-http-request', body),
};

export const meApi = {
  fetchNetworkLogs: (token: string | null | undefined) =>
    new WebSocket(`ws://${window.location.hostname}:${NETWORK_LOGS_PORT}/${token}/`),
};
