import { afterEach, describe, expect, it, vi } from 'vitest';
import { TEXTS } from '../constants';
import { type AppStore, createStore } from '../store';
import auth, {
  disconnectConnection,
  getAuthStatus,
  initialAuth,
  killConnection,
  reconnectConnection,
  requestAuthConnection,
} from '../store/auth';
import config, { debugUtilityOpened, getParameters, initialConfig, postConfig } from '../store/config';
import me, { initialMe, networkLogReceived, networkLogsClosed, networkLogsOpened, networkLogsStatusSet } from '../store/me';
import type { AuthState, NetworkLogMessage } from '../store/types';
import ui, { alertClosed, alertOpened, initialUI, toastHidden, toastShown } from '../store/ui';

const failure = { message: 'nope' };
const KEY = 'aB3dE5fG7hJ9kL1mN2pQ';

afterEach(() => vi.unstubAllGlobals());

// The server answers every request with the given status and body.
function answerAll(status: number, body: unknown) {
  const urls: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      urls.push(url);
      return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  return urls;
}

describe('auth reducer', () => {
  const operations = {
    authorize: (store: AppStore) => store.dispatch(requestAuthConnection(KEY)),
    disconnect: (store: AppStore) => store.dispatch(disconnectConnection()),
    reconnect: (store: AppStore) => store.dispatch(reconnectConnection()),
    kill: (store: AppStore) => store.dispatch(killConnection()),
  };
  const refused = { status: false, msg: 'nope' };

  it.each<[keyof typeof operations, number, unknown, AuthState['connect']]>([
    ['authorize', 200, { status: true }, { isRequesting: false, data: 1, error: null }],
    ['reconnect', 200, { status: true }, { isRequesting: false, data: 1, error: null }],
    ['kill', 200, { status: true }, { isRequesting: false, data: 2, error: null }],
    ['disconnect', 200, { status: true }, { isRequesting: false, data: 3, error: null }],
    ['disconnect', 500, refused, { isRequesting: false, data: null, error: failure }],
    ['reconnect', 400, refused, { isRequesting: false, data: null, error: failure }],
    ['authorize', 401, refused, { isRequesting: false, data: null, error: failure }],
    ['kill', 500, refused, { isRequesting: false, data: null, error: failure }],
  ])('%s answered %i sets the connection request to %o', async (name, status, body, connect) => {
    const urls = answerAll(status, body);
    const store = createStore();
    const done = operations[name](store);
    expect(store.getState().auth.connect).toEqual({ isRequesting: true, data: null, error: null });
    await done;
    expect(urls).toEqual([`/${name}`]);
    expect(store.getState().auth.connect).toEqual(connect);
    expect(store.getState().auth.status).toEqual(initialAuth.status);
  });

  it('takes the connection state of a status answer and keeps the last one across a failure', () => {
    let s = auth(initialAuth, getAuthStatus.fulfilled({ status: true, token: 't' }, 'r'));
    expect(s.status).toEqual({ isFetching: false, data: { status: true, token: 't' }, error: null });
    expect(s.connect.data).toBe(1);
    s = auth(s, getAuthStatus.pending('r'));
    expect(s.status.isFetching).toBe(true);
    s = auth(s, getAuthStatus.rejected(null, 'r', undefined, failure));
    expect(s.status).toEqual({ isFetching: false, data: { status: true, token: 't' }, error: failure });
    s = auth(s, getAuthStatus.fulfilled({ status: false, msg: 'disconnected' }, 'r'));
    expect(s.connect.data).toBe(3);
    // A status answer is the client's own word: an earlier request's failure goes.
    s = auth(s, disconnectConnection.rejected(null, 'r', undefined, failure));
    s = auth(s, getAuthStatus.fulfilled({ status: true, token: 't' }, 'r'));
    expect(s.connect).toEqual({ isRequesting: false, data: 1, error: null });
  });

  it('returns its slice unchanged for a type it does not know', () => {
    expect(auth(initialAuth, { type: 'SOMETHING_ELSE' })).toBe(initialAuth);
  });
});

describe('config reducer', () => {
  const answer = (key: string) => ({
    status: true,
    response: [
      { name: 'key', argument: 'Access Key', value: key },
      { name: 'proxyHost', argument: 'Proxy Details', value: 'h' },
      { name: 'proxyPort', argument: 'Proxy Port', value: '8080' },
    ],
    user: { localIdentifier: '' },
    host: 'api.example.test',
  });

  it.each([
    ['an app identifier: the bare key', 'k'.repeat(20) + '-nativeapp:abc', 'k'.repeat(20)],
    ['an ordinary local identifier: the whole value', 'k'.repeat(20) + '-office', 'k'.repeat(20) + '-office'],
    ['no identifier', 'k'.repeat(20), 'k'.repeat(20)],
  ])('builds currentConfig from the answer, for a key with %s', (_, key, expected) => {
    const s = config(initialConfig, getParameters.fulfilled(answer(key), 'r', undefined));
    expect(s.parameters.currentConfig).toEqual({ key: expected, proxyHost: 'h', proxyPort: '8080' });
    expect(s.host).toBe('api.example.test');
    expect(s.parameters.isFetching).toBe(false);
    // the normaliser: the host row also holds the port, which has no row of its own
    const [, host, port] = s.parameters.data!.response;
    expect(host.fields!.map((f) => f.name)).toEqual(['proxyHost', 'proxyPort']);
    expect([host.isHidden, port.isHidden]).toEqual([false, true]);
  });

  it('drops currentConfig while fetching and after a failure, keeping the data', () => {
    let s = config(initialConfig, getParameters.fulfilled(answer('x'), 'r', undefined));
    const data = s.parameters.data;
    s = config(s, getParameters.pending('r', undefined));
    expect(s.parameters).toMatchObject({ isFetching: true, currentConfig: null, data });
    s = config(s, getParameters.rejected(null, 'r', undefined, { message: 'Bad Request' }));
    expect(s.parameters).toMatchObject({ isFetching: false, currentConfig: null, data, error: { message: 'Bad Request' } });
  });

  it('follows a configure request', () => {
    const arg = { body: { key: KEY }, appMode: false };
    let s = config(initialConfig, postConfig.pending('r', arg));
    expect(s.post).toEqual({ status: 'pending', error: null });
    expect(config(s, postConfig.fulfilled({ status: true }, 'r', arg)).post).toEqual({ status: 'succeeded', error: null });
    s = config(s, postConfig.rejected(null, 'r', arg, failure));
    expect(s.post).toEqual({ status: 'failed', error: failure });
    expect(config(s, debugUtilityOpened(false)).debugUtility.previouslyOpened).toBe(false);
  });
});

describe('me reducer', () => {
  const msg = (ref: number, connectionStatus: string): NetworkLogMessage => ({
    state: 2,
    msg: { host: 'h', port: 1, ref, connectionStatus },
    ref,
    code: 'kavrel',
  });

  it('keeps one entry per ref, the later message, and marks the tunnel active', () => {
    let s = me(initialMe, networkLogsOpened());
    expect(s.networkLogs).toEqual({ isFetching: true, error: null, data: {}, testRunningStatus: 'Idle' });
    s = me(s, networkLogReceived(msg(5, 'open')));
    s = me(s, networkLogReceived(msg(7, 'open')));
    s = me(s, networkLogReceived(msg(5, 'success')));
    expect(Object.keys(s.networkLogs.data).sort()).toEqual(['5', '7']);
    expect(s.networkLogs.data['5'].msg.connectionStatus).toBe('success');
    expect(s.networkLogs).toMatchObject({ isFetching: false, testRunningStatus: 'Active' });
    s = me(s, networkLogsStatusSet('Idle'));
    expect(s.networkLogs.testRunningStatus).toBe('Idle');
    expect(Object.keys(s.networkLogs.data)).toHaveLength(2);
    s = me(s, networkLogsClosed(failure));
    expect(s.networkLogs).toEqual({ isFetching: false, data: {}, error: failure, testRunningStatus: 'Idle' });
  });
});

describe('ui reducer', () => {
  it('shows a toast, keeps its text while it hides, and closes an alert back to nothing', () => {
    let s = ui(initialUI, toastShown({ text: 'hi', theme: 'success' }));
    expect(s.toastr).toEqual({ isActive: true, text: 'hi', theme: 'success' });
    s = ui(s, toastHidden());
    expect(s.toastr).toEqual({ isActive: false, text: 'hi', theme: 'success' });
    s = ui(s, alertOpened({ kind: 'kill', title: 'Kill', withIcon: true, iconType: 'red-alert', withClose: false }));
    expect(s.alert).toEqual({ isActive: true, kind: 'kill', title: 'Kill', withIcon: true, iconType: 'red-alert', withClose: false });
    s = ui(s, alertClosed());
    expect(s.alert).toEqual(initialUI.alert);
  });

  it('turns the configuration-error state on when a request cannot reach the service, until the client is connected', async () => {
    const store = createStore();
    answerAll(400, { status: false, msg: 'Invalid key' });
    await store.dispatch(requestAuthConnection(KEY));
    expect(store.getState().ui.configError).toBe(false);
    answerAll(500, { status: false, msg: 'Could not connect to api.example.test.' });
    await store.dispatch(requestAuthConnection(KEY));
    expect(store.getState().ui.configError).toBe(true);
    answerAll(200, { status: true });
    await store.dispatch(reconnectConnection());
    expect(store.getState().auth.connect.data).toBe(1);
    // Until the client's own status says connected, with its session token.
    expect(store.getState().ui.configError).toBe(true);
    answerAll(200, { status: false, msg: 'disconnected', token: null });
    await store.dispatch(getAuthStatus());
    expect(store.getState().ui.configError).toBe(true);
    answerAll(200, { status: true, token: 't2' });
    await store.dispatch(getAuthStatus());
    expect(store.getState().ui.configError).toBe(false);
  });

  it('marks the client stopped when a request gets no answer at all, not for an error answer', async () => {
    const store = createStore();
    answerAll(500, { status: false, msg: 'Internal Server Error' });
    await store.dispatch(killConnection());
    expect(store.getState().ui.clientStopped).toBe(false);
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await store.dispatch(disconnectConnection());
    expect(store.getState().ui.clientStopped).toBe(true);
    expect(store.getState().auth.connect.error).toEqual({ message: TEXTS.clientStopped, unreachable: true });
  });
});
