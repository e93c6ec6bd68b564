// @vitest-environment jsdom
// The settings form of the dashboard screen with the client's secrets: the
// client shows its key and proxy password only in their shown forms, which
// never go into a field, a request or the clipboard; what the user leaves
// untouched the client keeps; the copied command comes from the client at
// the moment of the copy and stays out of the page.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LeftSection from '../containers/Dashboard/LeftSection';
import { Provider } from '../hooks';
import { createStore } from '../store';
import { postConfig } from '../store/config';
import { clientStopped } from '../store/ui';
import { type Call, json, stubServer } from './server';

const SHOWN_KEY = 'a••••••2pQ';
const COMMAND = "./QuorvaneLocal --key aB3dE5fG7hJ9kL1mN2pQ --proxy-host 10.0.0.1 --proxy-port 3128 --proxy-user u --proxy-pass 'p w'";
let calls: Call[];
let clipboard: string[];

const item = (name: string, argument: string, value: unknown, extra: Record<string, unknown> = {}) => ({
  name, argument, value, isVisible: true, isToggle: typeof value === 'boolean', groupName: '', disabled: false, ...extra,
});
const FORM = {
  status: true,
  response: [
    item('key', 'Access Key', SHOWN_KEY),
    item('forceLocal', 'Force Local', false),
    item('proxyHost', 'Proxy Details', '10.0.0.1', { groupName: 'proxyDetails', placeHolderText: 'eg: 192.168.4.3' }),
    item('proxyPort', 'Proxy Port', '3128', { groupName: 'proxyDetails' }),
    item('proxyUser', 'Proxy Username', 'u', { groupName: 'proxyCredentials' }),
    item('proxyPass', 'Proxy Password', '•••', { groupName: 'proxyCredentials', placeHolderText: 'eg: anyHiddenWords' }),
  ],
  user: { localIdentifier: '', userId: 1, groupId: 0 },
  tunnelInfo: { source: 'binary', version: '8.9', platform: 'linux' },
  host: 'svc.test',
};

beforeEach(() => {
  clipboard = [];
  calls = stubServer(({ url }) => {
    if (url.startsWith('/configure?')) return json(200, FORM);
    if (url === '/cli-command') return json(200, { status: true, command: COMMAND });
    return json(200, { status: true });
  });
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: vi.fn(async (t: string) => void clipboard.push(t)) },
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

async function renderForm(isConfigError = false) {
  const store = createStore();
  render(
    <Provider store={store}>
      <LeftSection isConfigError={isConfigError} />
    </Provider>,
  );
  await screen.findByText('Tunnel Settings', { exact: false });
  return store;
}
const posts = () => calls.filter((c) => c.url === '/configure' && c.init?.method === 'POST');
const keyInput = () => document.getElementById('access-key-id') as HTMLInputElement | null;

describe('the settings form and the client’s secrets', () => {
  it('shows the key as the client shows it; Edit starts empty, Undo leaves edit mode', async () => {
    await renderForm();
    expect(screen.getByText(SHOWN_KEY)).toBeTruthy();
    expect(keyInput()).toBeNull();
    fireEvent.click(screen.getByText('Edit'));
    expect(keyInput()!.value).toBe('');
    expect(keyInput()!.placeholder).toBe(SHOWN_KEY);
    fireEvent.change(keyInput()!, { target: { value: 'typed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(keyInput()).toBeNull();
    expect(screen.getByText(SHOWN_KEY)).toBeTruthy();
  });

  it('an Update leaves untouched secrets to the client and sends a typed key', async () => {
    await renderForm();
    fireEvent.click(document.getElementById('fancy-check-forceLocal')!);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0].body).toEqual({
      forceLocal: true, proxyHost: '10.0.0.1', proxyPort: '3128', proxyUser: 'u', authenticationSource: 'update',
    });
    // The password field starts empty, the client's shown form as its placeholder.
    const pass = document.getElementById('setting-proxyPass') as HTMLInputElement;
    expect([pass.value, pass.placeholder]).toEqual(['', '•••']);

    await waitFor(() => expect(screen.getByText('Edit')).toBeTruthy());
    fireEvent.click(screen.getByText('Edit'));
    fireEvent.change(keyInput()!, { target: { value: ' newKey0123456789abcd ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(posts()).toHaveLength(2));
    expect(posts()[1].body).toMatchObject({ key: 'newKey0123456789abcd' });
  });

  it('reads the form once when it opens after the key screen connected, and again after each Update', async () => {
    const store = createStore();
    // The key screen's connect request succeeded just before the dashboard opened.
    await store.dispatch(postConfig({ body: { key: 'aB3dE5fG7hJ9kL1mN2pQ' }, appMode: false }));
    expect(store.getState().config.post.status).toBe('succeeded');
    render(
      <Provider store={store}>
        <LeftSection isConfigError={false} />
      </Provider>,
    );
    await screen.findByText('Tunnel Settings', { exact: false });
    const reads = () => calls.filter((c) => c.url.startsWith('/configure?')).length;
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(reads()).toBe(1);
    fireEvent.click(document.getElementById('fancy-check-forceLocal')!);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(reads()).toBe(2));
  });

  it('in the configuration-error state the key field starts empty, and an Update without one keeps the client’s', async () => {
    await renderForm(true);
    expect(keyInput()!.value).toBe('');
    fireEvent.click(document.getElementById('fancy-check-forceLocal')!);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(posts()).toHaveLength(1));
    expect(calls.some((c) => c.url === '/authorize')).toBe(false);
    expect(posts()[0].body).not.toHaveProperty('key');
  });

  it('copies the command the client gives at that moment, and keeps it out of the page', async () => {
    const store = await renderForm();
    const field = screen.getByRole('textbox', { name: 'Command to run tunnel' }) as HTMLInputElement;
    expect(field.value).toBe('./QuorvaneLocal --key a••••••2pQ --proxy-host 10.0.0.1 --proxy-port 3128 --proxy-user u --proxy-pass •••');
    await act(async () => fireEvent.click(document.querySelector('.clipboard-copy__btn')!));
    await waitFor(() => expect(clipboard).toEqual([COMMAND]));
    const ask = calls.find((c) => c.url === '/cli-command')!;
    expect([ask.init?.method, ask.init?.cache, ask.body]).toEqual(['POST', 'no-store', { shell: 'posix' }]);
    expect(field.value).not.toContain('aB3dE5fG7hJ9kL1mN2pQ');
    expect(document.body.innerHTML).not.toContain('aB3dE5fG7hJ9kL1mN2pQ');
    expect(JSON.stringify(store.getState())).not.toContain('aB3dE5fG7hJ9kL1mN2pQ');
    expect(JSON.stringify({ ...localStorage })).not.toContain('aB3dE5fG7hJ9kL1mN2pQ');
    expect(store.getState().ui.toastr).toMatchObject({ isActive: true, text: 'Command Copied' });
  });

  it('names each control by its setting, once', async () => {
    await renderForm();
    // Hidden from assistive technology while the credentials are folded away.
    fireEvent.click(screen.getByRole('checkbox', { name: 'Proxy requires password' }));
    expect(screen.getAllByRole('checkbox', { name: 'Force Local' })).toHaveLength(1);
    expect(screen.queryByRole('checkbox', { name: /^(ON|OFF)$/ })).toBeNull();
    expect(screen.getAllByRole('checkbox', { name: 'Proxy requires password' })).toHaveLength(1);
    expect((screen.getByLabelText('Proxy Password') as HTMLInputElement).type).toBe('password');
    // The texts stay as they were.
    expect(screen.getAllByText('OFF').length).toBeGreaterThan(0);
  });

  it('opens the credentials when the client’s proxy has them, and only then', async () => {
    await renderForm();
    const box = () => screen.getByRole('checkbox', { name: 'Proxy requires password' });
    expect(box().getAttribute('aria-checked')).toBe('true');
    cleanup();
    const withoutUser = FORM.response.map((i) => (i.groupName === 'proxyCredentials' ? { ...i, value: '' } : i));
    calls = stubServer(({ url }) => json(200, url.startsWith('/configure?') ? { ...FORM, response: withoutUser } : { status: true }));
    await renderForm();
    expect(box().getAttribute('aria-checked')).toBe('false');
  });

  it('once the client has stopped, everything that needs it is disabled, and looks it', async () => {
    const store = await renderForm();
    act(() => {
      store.dispatch(clientStopped());
    });
    const edit = screen.getByText('Edit');
    expect([edit.getAttribute('aria-disabled'), edit.className.includes('is-disabled')]).toEqual(['true', true]);
    fireEvent.click(edit);
    expect(keyInput()).toBeNull();
    const box = screen.getByRole('checkbox', { name: 'Proxy requires password' });
    expect(box.getAttribute('aria-disabled')).toBe('true');
    expect((document.getElementById('fancy-check-proxyCredentialsCheck') as HTMLInputElement).disabled).toBe(true);
    expect((document.getElementById('setting-proxyHost') as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Update' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
