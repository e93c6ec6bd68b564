// @vitest-environment jsdom
// The key screen with a client that already holds settings: a connect keeps
// what the user did not change there (the proxy, Force Local, the lists), the
// settings dialog starts with the held proxy, and a client whose own session
// failed says why on the page.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Key from '../containers/Key';
import { Provider } from '../hooks';
import { overHeldSettings } from '../lib/heldSettings';
import { createStore } from '../store';
import { getAuthStatus } from '../store/auth';
import { type Call, json, stubServer } from './server';

const KEY = 'aB3dE5fG7hJ9kL1mN2pQ';
const SHOWN_KEY = 'a••••••2pQ';
const FAILED = 'Could not connect to svc.test! Response Code : 500';

const item = (name: string, argument: string, value: unknown, extra: Record<string, unknown> = {}) => ({
  name, argument, value, isVisible: true, isToggle: typeof value === 'boolean', groupName: '', disabled: false, ...extra,
});
// What the client holds: a proxy with credentials, Force Local, a host list.
const HELD = [
  item('key', 'Access Key', SHOWN_KEY),
  item('forceLocal', 'Force Local', true),
  item('proxyHost', 'Proxy Details', '10.0.0.1', { groupName: 'proxyDetails' }),
  item('proxyPort', 'Proxy Port', '3128', { groupName: 'proxyDetails' }),
  item('proxyUser', 'Proxy Username', 'u', { groupName: 'proxyCredentials' }),
  item('proxyPass', 'Proxy Password', '•••••', { groupName: 'proxyCredentials' }),
  item('forceProxy', 'Force Proxy', true),
  item('proxyType', 'MITM Proxy', false),
  item('includeHosts', 'Include Hosts', 'a.example,b.example'),
  item('pacFile', 'PAC File', ''),
];
const PROXY_SUBSET = ['key', 'proxyHost', 'proxyPort', 'proxyUser', 'proxyPass', 'forceProxy', 'proxyType'];
const answer = (names?: string[]) => ({
  status: true,
  response: names ? HELD.filter((i) => names.includes(i.name)) : HELD,
  user: { localIdentifier: '', userId: 1, groupId: 0 },
  tunnelInfo: { source: 'binary', version: '8.9', platform: 'linux' },
  host: 'svc.test',
});

let calls: Call[];
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

async function renderKey(state: Record<string, unknown> = { status: false, msg: 'disconnected', token: null }) {
  calls = stubServer(({ url, init }) => {
    if (url === '/status') return json(200, state);
    if (url === '/configure?subset=proxy') return json(200, answer(PROXY_SUBSET));
    if (url === '/configure?subset=') return json(200, answer());
    if (url === '/configure' && init?.method === 'POST') return json(400, { status: false, msg: 'Refused here' });
    return json(200, { status: true });
  });
  const store = createStore();
  await store.dispatch(getAuthStatus());
  render(
    <Provider store={store}>
      <Key />
    </Provider>,
  );
  await screen.findByText('Welcome to Quorvane Local');
}
const posts = () => calls.filter((c) => c.url === '/configure' && c.init?.method === 'POST').map((c) => c.body);
const input = (id: string) => document.getElementById(id) as HTMLInputElement;
const typeKey = () => fireEvent.change(input('access-key-input'), { target: { value: KEY } });

describe('a connect from the key screen', () => {
  it('keeps every setting the client holds, and never sends what it only shows', async () => {
    await renderKey();
    typeKey();
    fireEvent.submit(input('access-key-input').closest('form')!);
    await waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]).toEqual({
      key: KEY, forceLocal: true, proxyHost: '10.0.0.1', proxyPort: '3128', proxyUser: 'u', forceProxy: true,
      proxyType: false, includeHosts: 'a.example,b.example', pacFile: '', authenticationSource: 'kavrel-api',
    });
  });

  it('starts the dialog with the held proxy; "No proxy" removes it, another host replaces it', async () => {
    await renderKey();
    typeKey();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect([input('proxy-host-input').value, input('proxy-port-input').value, input('proxy-user-input').value]).toEqual(['10.0.0.1', '3128', 'u']);
    // The password is only shown: the field starts empty with it as its placeholder.
    expect([input('proxy-pass-input').value, input('proxy-pass-input').placeholder]).toEqual(['', '•••••']);
    expect(screen.getByRole('checkbox', { name: 'Proxy Requires Authentication' }).getAttribute('aria-checked')).toBe('true');

    const dialogConnect = () => within(document.getElementById('proxy-modal')!).getByRole('button', { name: 'Connect' });
    fireEvent.click(screen.getByRole('radio', { name: 'No proxy' }));
    fireEvent.click(dialogConnect());
    await waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]).toEqual({ key: KEY, forceLocal: true, includeHosts: 'a.example,b.example', authenticationSource: 'kavrel-api' });

    fireEvent.click(screen.getByRole('radio', { name: 'Enter proxy host' }));
    fireEvent.change(input('proxy-host-input'), { target: { value: 'proxy.corp.example' } });
    fireEvent.change(input('proxy-port-input'), { target: { value: '8080' } });
    fireEvent.click(dialogConnect());
    await waitFor(() => expect(posts()).toHaveLength(2));
    expect(posts()[1]).toEqual({
      key: KEY, forceLocal: true, forceProxy: true, includeHosts: 'a.example,b.example',
      proxyHost: 'proxy.corp.example', proxyPort: '8080', authenticationSource: 'kavrel-api',
    });
  });
});

describe('the key screen of a client whose own session failed', () => {
  it('says why, with the help box and the proxy question, until the page connects itself', async () => {
    await renderKey({ status: false, msg: FAILED, token: null });
    expect(screen.getAllByText(FAILED).length).toBeGreaterThan(0);
    expect(screen.getByRole('alert').textContent).toBe(FAILED);
    expect(screen.getByText('Need help connecting to Local?', { exact: false })).toBeTruthy();
    expect(screen.getByText('Is your network restricted by an enterprise firewall or proxy?')).toBeTruthy();
    // A connect of the page's own replaces it with its own outcome.
    typeKey();
    fireEvent.submit(input('access-key-input').closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Refused here'));
  });

  it('says nothing of a stop the user asked for', async () => {
    await renderKey({ status: false, msg: 'You disconnected', token: null });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('Need help connecting to Local?', { exact: false })).toBeNull();
  });
});

describe('laying a body over the held settings', () => {
  const held = { key: SHOWN_KEY, proxyPass: '•••', proxyHost: 'h', proxyPort: '1', proxyUser: 'u', pacFile: '/p.pac', proxyType: true, forceProxy: true, verbose: true };
  it.each([
    ['the proxy kept', { key: 'k' }, false, { proxyHost: 'h', proxyPort: '1', proxyUser: 'u', pacFile: '/p.pac', proxyType: true, forceProxy: true, verbose: true, key: 'k' }],
    ['no proxy', { key: 'k' }, true, { verbose: true, key: 'k' }],
    ['a new host', { key: 'k', proxyHost: 'n', proxyPort: '2' }, true, { forceProxy: true, verbose: true, key: 'k', proxyHost: 'n', proxyPort: '2' }],
    ['flags that name a proxy', { key: 'k', cliArgs: '--proxy-host x --proxy-port 3' }, true, { forceProxy: true, verbose: true, key: 'k', cliArgs: '--proxy-host x --proxy-port 3' }],
  ])('%s', (_what, body, replaceProxy, expected) => {
    expect(overHeldSettings(held, body, replaceProxy)).toEqual(expected);
  });
});
