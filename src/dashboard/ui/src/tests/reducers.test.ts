import { describe, expect, it } from 'vitest';
import * as T from '../actions/types';
import auth, { initialAuth } from '../reducers/auth';
import config, { initialConfig } from '../reducers/config';
import me, { initialMe } from '../reducers/me';
import ui, { initialUI } from '../reducers/ui';
import type { NetworkLogMessage } from '../store/types';

const failure = { message: 'nope' };

describe('auth reducer', () => {
  it.each([
    [T.AUTH_CONNECTION_REQUESTING, { isRequesting: true, data: null, error: null }],
    [T.AUTH_KILL_REQUESTING, { isRequesting: true, data: null, error: null }],
    [T.AUTH_CONNECTION_SUCCESS, { isRequesting: false, data: 1, error: null }],
    [T.AUTH_RECONNECT_SUCCESS, { isRequesting: false, data: 1, error: null }],
    [T.AUTH_KILL_SUCCESS, { isRequesting: false, data: 2, error: null }],
    [T.AUTH_DISCONNECT_SUCCESS, { isRequesting: false, data: 3, error: null }],
    [T.AUTH_DISCONNECT_ERROR, { isRequesting: false, data: null, error: failure }],
    [T.AUTH_RECONNECT_ERROR, { isRequesting: false, data: null, error: failure }],
  ])('%s sets the connection request to %o', (type, connect) => {
    const state = auth(initialAuth, { type, error: failure });
    expect(state.connect).toEqual(connect);
    expect(state.status).toBe(initialAuth.status);
  });

  it('takes the connection state of a status answer and keeps the last one across a failure', () => {
    let s = auth(initialAuth, { type: T.AUTH_STATUS_SUCCESS, data: { status: true, token: 't' } });
    expect(s.status).toEqual({ isFetching: false, data: { status: true, token: 't' }, error: null });
    expect(s.connect.data).toBe(1);
    s = auth(s, { type: T.AUTH_STATUS_FETCHING });
    expect(s.status.isFetching).toBe(true);
    s = auth(s, { type: T.AUTH_STATUS_ERROR, error: failure });
    expect(s.status).toEqual({ isFetching: false, data: { status: true, token: 't' }, error: failure });
    s = auth(s, { type: T.AUTH_STATUS_SUCCESS, data: { status: false, msg: 'disconnected' } });
    expect(s.connect.data).toBe(3);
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
    const s = config(initialConfig, { type: T.GET_PARAMETERS_SUCCESS, data: answer(key) });
    expect(s.parameters.currentConfig).toEqual({ key: expected, proxyHost: 'h', proxyPort: '8080' });
    expect(s.host).toBe('api.example.test');
    expect(s.parameters.isFetching).toBe(false);
    // the normaliser: the host row also holds the port, which has no row of its own
    const [, host, port] = s.parameters.data!.response;
    expect(host.fields!.map((f) => f.name)).toEqual(['proxyHost', 'proxyPort']);
    expect([host.isHidden, port.isHidden]).toEqual([false, true]);
  });

  it('drops currentConfig while fetching and after a failure, keeping the data', () => {
    let s = config(initialConfig, { type: T.GET_PARAMETERS_SUCCESS, data: answer('x') });
    const data = s.parameters.data;
    s = config(s, { type: T.GET_PARAMETERS_INIT });
    expect(s.parameters).toMatchObject({ isFetching: true, currentConfig: null, data });
    s = config(s, { type: T.GET_PARAMETERS_ERROR, error: { message: 'Bad Request' } });
    expect(s.parameters).toMatchObject({ isFetching: false, currentConfig: null, data, error: { message: 'Bad Request' } });
  });

  it('follows a configure request', () => {
    let s = config(initialConfig, { type: T.POST_CONFIG_INIT });
    expect(s.post).toEqual({ isRequesting: true, data: null, error: null });
    expect(config(s, { type: T.POST_CONFIG_SUCCESS }).post).toEqual({ isRequesting: false, data: 1, error: null });
    s = config(s, { type: T.POST_CONFIG_ERROR, error: failure });
    expect(s.post).toEqual({ isRequesting: false, data: null, error: failure });
    expect(config(s, { type: T.DEBUG_UTILITY_OPENED, previouslyOpened: false }).debugUtility.previouslyOpened).toBe(false);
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
    let s = me(initialMe, { type: T.GET_NETWORK_LOGS_INIT });
    expect(s.networkLogs).toEqual({ isFetching: true, error: null, data: {}, testRunningStatus: 'Idle' });
    s = me(s, { type: T.GET_NETWORK_LOGS_SUCCESS, data: msg(5, 'open') });
    s = me(s, { type: T.GET_NETWORK_LOGS_SUCCESS, data: msg(7, 'open') });
    s = me(s, { type: T.GET_NETWORK_LOGS_SUCCESS, data: msg(5, 'success') });
    expect(Object.keys(s.networkLogs.data).sort()).toEqual(['5', '7']);
    expect(s.networkLogs.data['5'].msg.connectionStatus).toBe('success');
    expect(s.networkLogs).toMatchObject({ isFetching: false, testRunningStatus: 'Active' });
    s = me(s, { type: T.NETWORK_LOGS_STATUS_SET, data: 'Idle' });
    expect(s.networkLogs.testRunningStatus).toBe('Idle');
    expect(Object.keys(s.networkLogs.data)).toHaveLength(2);
    s = me(s, { type: T.GET_NETWORK_LOGS_ERROR, error: failure });
    expect(s.networkLogs).toEqual({ isFetching: false, data: {}, error: failure, testRunningStatus: 'Idle' });
  });
});

describe('ui reducer', () => {
  it('merges into a member and puts it back', () => {
    let s = ui(initialUI, { type: T.SET_UI, ui: 'toastr', data: { isActive: true, text: 'hi' } });
    expect(s.toastr).toEqual({ isActive: true, text: 'hi', theme: 'danger' });
    s = ui(s, { type: T.RESET_UI, ui: 'toastr' });
    expect(s.toastr).toEqual(initialUI.toastr);
  });
});
