// What the "Debug Connectivity" dialog sends and how it reads the answer.
import { debugApi } from '../../api';

export type DebugConfig = { forceLocal: boolean; forceProxy: boolean };

// The answer of the dashboard's debug routes.
export type DebugRecord = {
  success?: boolean;
  error_code?: string | null;
  error_message?: string | null;
  requested_resolver?: string;
  resolver?: string;
  time_taken?: number;
  response_headers?: Record<string, unknown> | null;
  response_http_status?: number | null;
  response?: unknown;
};

export type AnswerView = {
  debugURL: string;
  status?: number | null;
  headers?: Record<string, unknown> | null;
  timeTaken?: number;
  response?: unknown;
  error_code?: string | null;
  error_message?: string | null;
};

export const FETCH_ERROR = 'Failed to talk to QuorvaneLocal process';

const isOn = (v: unknown) => v === true || v === 'true';

export const debugConfigFrom = (current: Record<string, unknown>): DebugConfig => ({
  forceLocal: isOn(current.forceLocal),
  forceProxy: isOn(current.forceProxy),
});

const isSet = (v: unknown) => v !== undefined && v !== null && v !== '';
export const hasProxy = (current: Record<string, unknown> | null) =>
  !!current && (isSet(current.proxyHost) || isSet(current.localProxyHost) || isSet(current.pacFile));

// Without Force Local the service fetches the URL through the tunnel; with it
// the client fetches it itself, through the proxy when Force Proxy is on too.
export function debugRequest(url: string, debugConfig: DebugConfig) {
  if (!debugConfig.forceLocal) return { route: 'repeater' as const, body: { url, debugConfig } };
  return {
    route: 'vanilla' as const,
    body: { url, resolver: debugConfig.forceProxy ? 'proxy' : 'binary', debugConfig },
  };
}

export async function sendDebugRequest(url: string, debugConfig: DebugConfig): Promise<AnswerView> {
  const { route, body } = debugRequest(url, debugConfig);
  const record =
    route === 'repeater'
      ? await debugApi.repeaterHttpRequest<DebugRecord>(body)
      : await debugApi.vanillaHttpRequest<DebugRecord>(body);
  if (!record || typeof record !== 'object') throw new Error('The answer is not a debug record');
  return toAnswerView(url, record);
}

export const toAnswerView = (url: string, r: DebugRecord): AnswerView => ({
  debugURL: url,
  status: r.response_http_status,
  headers: r.response_headers,
  timeTaken: r.time_taken,
  response: r.response,
  error_code: r.error_code,
  error_message: r.error_message,
});

const failedStatus = (status: unknown) => typeof status !== 'number' || status === 0 || status >= 400;

// The dialog's failure look and its error line for an answer.
export function answerState(answer: AnswerView | null, fetchError: string | null) {
  if (!answer) return { failure: false, errorMessage: null };
  const errorMessage = answer.error_code ? `[${answer.error_code}] ${answer.error_message ?? ''}` : null;
  return { failure: !!fetchError || !!errorMessage || failedStatus(answer.status), errorMessage };
}

export function statusBadgeType(status: unknown): 'info' | 'success' | 'warning' | null {
  if (typeof status !== 'number' || status === 0) return null;
  if (status >= 100 && status <= 199) return 'info';
  if (status >= 200 && status <= 399) return 'success';
  return 'warning';
}

const text = (v: unknown) => (Array.isArray(v) ? v.join(', ') : v === undefined || v === null ? '' : String(v));

// Header rows by name in character-code order.
export const sortedHeaders = (headers: Record<string, unknown> | null | undefined): [string, string][] =>
  Object.entries(headers ?? {})
    .map(([name, value]): [string, string] => [name, text(value)])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));

export const bodyText = (response: unknown) =>
  typeof response === 'string' ? response : response === undefined || response === null ? '' : JSON.stringify(response);
