// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DebugUtilityContainer from '../containers/Dashboard/DebugUtilityContainer';
import { answerState, debugRequest, statusBadgeType, toAnswerView } from '../containers/Dashboard/debugUtility';
import { Provider } from '../hooks';
import { createStore } from '../store';
import { getParameters } from '../store/config';
import { type Call, json, stubServer } from './server';

// What the client shows of its key.
const SHOWN_KEY = 'a••••••2pQ';
let calls: Call[];
let answers: (Response | Promise<Response> | Error)[];

beforeEach(() => {
  answers = [];
  calls = stubServer(({ url }) => {
    const next = answers.shift();
    if (!next) throw new Error(`unexpected request ${url}`);
    if (next instanceof Error) throw next;
    return next;
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('debug request and answer', () => {
  it.each([
    [{ forceLocal: false, forceProxy: false }, 'repeater', undefined],
    [{ forceLocal: false, forceProxy: true }, 'repeater', undefined],
    [{ forceLocal: true, forceProxy: false }, 'vanilla', 'binary'],
    [{ forceLocal: true, forceProxy: true }, 'vanilla', 'proxy'],
  ])('%o goes by the %s route', (cfg, route, resolver) => {
    const r = debugRequest('http://x.test', cfg);
    expect(r.route).toBe(route);
    expect(r.body).toEqual({ url: 'http://x.test', debugConfig: cfg, ...(resolver ? { resolver } : {}) });
  });

  it.each([
    ['302, no code', { response_http_status: 302 }, 'success', false, null],
    ['101', { response_http_status: 101 }, 'info', false, null],
    ['503, no code', { response_http_status: 503 }, 'warning', true, null],
    ['a code and no status', { error_code: 'NoConnectedRepeaters', error_message: 'Connection to Quorvane is broken.' }, null, true,
      '[NoConnectedRepeaters] Connection to Quorvane is broken.'],
    ['status 0', { response_http_status: 0 }, null, true, null],
  ])('an answer with %s', (_, record, badge, failure, message) => {
    const view = toAnswerView('u', record);
    expect(statusBadgeType(view.status)).toBe(badge);
    expect(answerState(view, null)).toEqual({ failure, errorMessage: message });
  });

  it('shows no failure before any answer, also after a failed request', () => {
    expect(answerState(null, 'Failed to talk to QuorvaneLocal process')).toEqual({ failure: false, errorMessage: null });
  });
});

function renderDialog(form: Record<string, unknown> = {}) {
  const store = createStore();
  const response = Object.entries({ key: SHOWN_KEY, proxyPass: '••••', forceLocal: false, forceProxy: false, proxyHost: '', pacFile: '', ...form }).map(
    ([name, value]) => ({ name, value, argument: name }),
  );
  store.dispatch(getParameters.fulfilled({ status: true, response, user: { localIdentifier: 'laptop' } }, 'form', undefined));
  render(
    <Provider store={store}>
      <DebugUtilityContainer show onCancel={() => {}} />
    </Provider>,
  );
  return store;
}

const input = () => screen.getByPlaceholderText('eg: https://localhost:8080') as HTMLInputElement;
const debugButton = () => screen.getByRole('button', { name: 'Debug' }) as HTMLButtonElement;
async function debug(url: string) {
  const sent = calls.length;
  fireEvent.change(input(), { target: { value: url } });
  fireEvent.click(debugButton());
  expect(calls).toHaveLength(sent + 1);
  expect(debugButton().disabled).toBe(true);
  await waitFor(() => expect(debugButton().disabled).toBe(false));
}

describe('diagnostics dialog', () => {
  it('shows an answer, keeps it when a later request fails, and sends nothing for a blank URL', async () => {
    renderDialog();
    fireEvent.change(input(), { target: { value: '   ' } });
    fireEvent.click(debugButton());
    expect(calls).toHaveLength(0);

    answers.push(json(200, { response_http_status: 200, response_headers: { 'x-b': '1', Date: 'd', 'content-type': 'text/html' }, response: '<b>hi</b>' }));
    await debug('  https://app.test/  ');
    expect(calls[0].url).toBe('/debug/repeater-http-request');
    expect(calls[0].body).toEqual({ url: 'https://app.test/', debugConfig: { forceLocal: false, forceProxy: false } });
    expect(calls[0].init?.cache).toBe('no-store');
    expect(screen.getByText('200').className).toContain('badge--success');
    const rows = within(screen.getByRole('table')).getAllByRole('row').slice(1);
    expect(rows.map((r) => r.textContent)).toEqual(['Dated', 'content-typetext/html', 'x-b1']);
    expect(screen.getByText('Is your website/application behind any restrictions such as proxies, firewalls or VPNs?')).toBeTruthy();
    expect(input().className).not.toContain('input--danger');

    for (const failed of [new TypeError('Failed to fetch'), json(502, '<html>bad gateway</html>')]) {
      answers.push(failed);
      await debug('https://app.test/');
      expect(screen.getByRole('alert').textContent).toBe('Failed to talk to QuorvaneLocal process');
      expect(screen.getByText('200')).toBeTruthy();
    }
  });

  it('shows a coded failure in the red box and an error status on the input', async () => {
    renderDialog();
    answers.push(json(200, { error_code: 'NoConnectedRepeaters', error_message: 'Connection to Quorvane is broken.' }));
    await debug('https://app.test/');
    expect(screen.getByRole('alert').textContent).toBe('[NoConnectedRepeaters] Connection to Quorvane is broken.');
    expect(input().className).toContain('input--danger');
    expect(document.querySelector('.badge')).toBeNull();
    expect(within(screen.getByRole('table')).getAllByRole('row')).toHaveLength(1);

    answers.push(json(200, { response_http_status: 503, response_headers: {} }));
    await debug('https://app.test/');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('503').className).toContain('badge--warning');
    expect(input().className).toContain('input--danger');
  });

  it('switches Force Local for the next request and applies it, the client keeping its key', async () => {
    const store = renderDialog();
    answers.push(json(200, { response_http_status: 200 }));
    await debug('https://app.test/');
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    const apply = screen.getByRole('button', { name: 'Apply Settings' }) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    // No proxy, PAC file or local proxy: Force Proxy cannot be switched.
    expect(screen.getByText('(Proxy is not set up)')).toBeTruthy();
    expect((document.getElementById('fancy-check-debugForceProxy') as HTMLInputElement).disabled).toBe(true);

    fireEvent.click(document.getElementById('fancy-check-debugForceLocal')!);
    expect(apply.disabled).toBe(false);
    answers.push(json(200, { response_http_status: 200 }));
    await debug('https://app.test/');
    expect(calls[1]).toMatchObject({
      url: '/debug/vanilla-http-request',
      body: { url: 'https://app.test/', resolver: 'binary', debugConfig: { forceLocal: true, forceProxy: false } },
    });

    answers.push(json(200, { status: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Apply Settings' }));
    await waitFor(() => expect(store.getState().config.post.status).toBe('succeeded'));
    expect(calls[2].url).toBe('/configure');
    expect(calls[2].body).toMatchObject({ forceLocal: true, forceProxy: false, authenticationSource: 'kavrel-api' });
    // What the client shows of its secrets never goes back as them.
    expect(calls[2].body).not.toHaveProperty('key');
    expect(calls[2].body).not.toHaveProperty('proxyPass');
  });

  it('does not show the last answer while a new URL is tested', async () => {
    renderDialog();
    answers.push(json(200, { response_http_status: 200, response_headers: { 'x-old': '1' }, response: 'old body' }));
    await debug('https://old.test/');
    expect(screen.getByText('HTTP Headers')).toBeTruthy();
    let answerNow: (r: Response) => void = () => {};
    answers.push(new Promise<Response>((ok) => (answerNow = ok)));
    fireEvent.change(input(), { target: { value: 'https://new.test/' } });
    fireEvent.click(debugButton());
    expect(debugButton().disabled).toBe(true);
    expect(screen.queryByText('HTTP Headers')).toBeNull();
    expect(screen.queryByText('x-old')).toBeNull();
    // The question panel stays as it was.
    expect(screen.getByText('Is your website/application behind any restrictions such as proxies, firewalls or VPNs?')).toBeTruthy();
    answerNow(json(200, { response_http_status: 404, response_headers: { 'x-new': '1' } }));
    await waitFor(() => expect(screen.getByText('x-new')).toBeTruthy());
    expect(screen.getByText('404')).toBeTruthy();
  });
});
