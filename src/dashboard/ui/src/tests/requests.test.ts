// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configApi } from '../api';
import { TEXTS } from '../constants';
import { createStore } from '../store';
import { getAuthStatus } from '../store/auth';
import { postConfig } from '../store/config';

type Call = { url: string; init?: RequestInit };
let calls: Call[];

function answer(status: number, body: unknown, statusText = '') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return new Response(text, { status, statusText, headers: { 'Content-Type': 'application/json' } });
}

function mockFetch(...answers: (Response | Error)[]) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ url, init });
      const next = answers.shift();
      if (!next) throw new Error('unexpected request');
      if (next instanceof Error) throw next;
      return next;
    }),
  );
}

const KEY = 'aB3dE5fG7hJ9kL1mN2pQ';
const stored = () => localStorage.getItem('quorvane-local-config');
const bodyOf = (c: Call) => JSON.parse(String(c.init?.body));

beforeEach(() => {
  calls = [];
  localStorage.clear();
});
afterEach(() => vi.unstubAllGlobals());

describe('status request', () => {
  it.each([
    ['a success', answer(200, { status: true, token: 't' }), { data: { status: true, token: 't' }, error: null }],
    ['a server error', answer(500, { status: false, msg: 'Internal Server Error' }), { data: null, error: { message: 'Internal Server Error' } }],
    ['an error answer that is not JSON', answer(502, '<html>bad gateway</html>'), { data: null }],
    // Said in plain words, not the browser's "Failed to fetch".
    ['an unreachable server', new TypeError('Failed to fetch'), { data: null, error: { message: TEXTS.clientStopped, unreachable: true } }],
  ])('%s', async (_, res, expected) => {
    mockFetch(res);
    const store = createStore();
    await store.dispatch(getAuthStatus());
    const { status } = store.getState().auth;
    expect(status.isFetching).toBe(false);
    expect(status).toMatchObject(expected);
    if (!expected.data && !('error' in expected)) expect(status.error?.message).toMatch(/JSON/);
    expect(calls[0].url).toBe('/status');
    // Only a request that got no answer at all means the client has stopped.
    expect(store.getState().ui.clientStopped).toBe(res instanceof Error);
  });
});

describe('configure requests', () => {
  it('fails a form request with the status text', async () => {
    mockFetch(answer(400, { status: false, msg: 'Incorrect Subset' }, 'Bad Request'));
    await expect(configApi.fetchParameters('nope')).rejects.toEqual({ message: 'Bad Request' });
    expect(calls[0].url).toBe('/configure?subset=nope');
  });

  it('outside app mode sends the body with a default source and never touches the stored configuration', async () => {
    localStorage.setItem('quorvane-local-config', JSON.stringify({ cliArgs: '--verbose' }));
    mockFetch(answer(200, { status: true }));
    const store = createStore();
    const result = await store.dispatch(postConfig({ body: { key: KEY }, appMode: false }));
    expect(calls[0].url).toBe('/configure');
    expect(calls[0].init?.method).toBe('POST');
    expect((calls[0].init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(bodyOf(calls[0])).toEqual({ key: KEY, authenticationSource: 'kavrel-api' });
    expect(stored()).toBe(JSON.stringify({ cliArgs: '--verbose' }));
    expect(store.getState().config.post).toEqual({ status: 'succeeded', error: null });
    expect(result.meta.requestStatus).toBe('fulfilled');
  });

  it('in app mode adds the stored flags and stores the preferences only, without any secret', async () => {
    localStorage.setItem('quorvane-local-config', JSON.stringify({ cliArgs: '--force-local' }));
    mockFetch(answer(200, { status: true }));
    const store = createStore();
    await store.dispatch(
      postConfig({
        body: { key: KEY, proxyHost: 'p', proxyPort: '8', proxyUser: 'u', proxyPass: 's3cret', pacFileData: 'data:x;base64,eA==', forceLocal: true },
        appMode: true,
      }),
    );
    expect(bodyOf(calls[0])).toMatchObject({ key: KEY, proxyPass: 's3cret', cliArgs: '--force-local', authenticationSource: 'kavrel-api' });
    expect(JSON.parse(stored()!)).toEqual({
      proxyHost: 'p',
      proxyPort: '8',
      forceLocal: true,
      cliArgs: '--force-local',
      authenticationSource: 'kavrel-api',
    });
  });

  it('keeps no secret of a flags text either', async () => {
    mockFetch(answer(200, { status: true }));
    await createStore().dispatch(
      postConfig({
        body: { key: KEY, cliArgs: `--key ${KEY} --proxy-host p --proxy-pass=s3cret --local-proxy-user bob --verbose` },
        appMode: true,
      }),
    );
    expect(JSON.parse(stored()!).cliArgs).toBe('--proxy-host p --verbose');
    expect(stored()).not.toContain('s3cret');
    expect(stored()).not.toContain(KEY);
  });

  it('a failure keeps the stored configuration and reports the server message', async () => {
    mockFetch(answer(400, { status: false, msg: 'No Proxy password supplied' }));
    const store = createStore();
    const result = await store.dispatch(postConfig({ body: { key: KEY }, appMode: true }));
    expect(stored()).toBeNull();
    expect(result.meta.requestStatus).toBe('rejected');
    expect(store.getState().config.post).toEqual({ status: 'failed', error: { message: 'No Proxy password supplied' } });
  });
});
