// @vitest-environment jsdom
import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getNetworkLogs } from '../store/me';
import { TableList, sortedLogs } from '../containers/NetworkLogs';
import { TEXTS } from '../constants';
import { createStore } from '../store';
import type { NetworkLogMessage } from '../store/types';

class FakeSocket {
  static last: FakeSocket;
  url: string;
  onmessage?: (e: { data: string }) => void;
  onclose?: (e: { code: number }) => void | Promise<void>;
  constructor(url: string) {
    this.url = url;
    FakeSocket.last = this;
  }
}

const open = (ref: number, host = 'localhost', proxy = false): NetworkLogMessage => ({
  state: 2,
  msg: { host, port: 3000, proxy, ref, connectionStatus: 'open' },
  ref,
  code: 'kavrel',
});
const end = (ref: number, ok: boolean): NetworkLogMessage => ({
  state: 2,
  msg: {
    error: ok ? null : 'ECONNREFUSED',
    refId: ref,
    host: 'localhost',
    port: 3000,
    connectTime: ok ? 4 : -1,
    remoteAddress: ok ? '127.0.0.1' : '',
    bandwidth: { upstream: 10, downstream: 20 },
    connectionStatus: ok ? 'success' : 'error',
  },
  ref,
  code: 'kavrel',
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('WebSocket', FakeSocket);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('network-log socket', () => {
  it('opens the token path, keeps one row per ref and turns idle 10 s after the last message', () => {
    const store = createStore();
    store.dispatch(getNetworkLogs('tok'));
    const ws = FakeSocket.last;
    expect(ws.url).toBe(`ws://${window.location.hostname}:45954/tok/`);
    expect(store.getState().me.networkLogs.isFetching).toBe(true);
    ws.onmessage!({ data: 'not json' });
    ws.onmessage!({ data: 'null' });
    expect(store.getState().me.networkLogs.isFetching).toBe(true);
    ws.onmessage!({ data: JSON.stringify(open(5)) });
    vi.advanceTimersByTime(9000);
    ws.onmessage!({ data: JSON.stringify(end(5, true)) });
    vi.advanceTimersByTime(9999);
    expect(store.getState().me.networkLogs.testRunningStatus).toBe('Active');
    vi.advanceTimersByTime(1);
    expect(store.getState().me.networkLogs.testRunningStatus).toBe('Idle');
    ws.onmessage!({ data: JSON.stringify(open(6)) });
    expect(store.getState().me.networkLogs.testRunningStatus).toBe('Active');
    const data = store.getState().me.networkLogs.data;
    expect(Object.keys(data)).toEqual(['5', '6']);
    expect(data['5'].msg.connectionStatus).toBe('success');
  });

  it('reports a closed socket with its code and stops watching it', async () => {
    // The client still answers: the socket alone was refused or dropped.
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"status":true}')));
    const store = createStore();
    store.dispatch(getNetworkLogs('old'));
    FakeSocket.last.onmessage!({ data: JSON.stringify(open(1)) });
    await FakeSocket.last.onclose!({ code: 1006 });
    expect(store.getState().ui.clientStopped).toBe(false);
    expect(store.getState().me.networkLogs).toEqual({
      isFetching: false,
      data: {},
      testRunningStatus: 'Idle',
      error: { message: 'Something went wrong while connecting to socket server. Code: 1006' },
    });
    const before = store.getState();
    vi.advanceTimersByTime(60000);
    expect(store.getState()).toBe(before);
  });

  it('says so when the socket closed because the client has stopped', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const store = createStore();
    store.dispatch(getNetworkLogs('old'));
    FakeSocket.last.onmessage!({ data: JSON.stringify(open(1)) });
    await FakeSocket.last.onclose!({ code: 1006 });
    expect(store.getState().ui.clientStopped).toBe(true);
    expect(store.getState().me.networkLogs).toMatchObject({ testRunningStatus: 'Idle', error: { message: TEXTS.logStopped } });
  });
});

describe('network-log table', () => {
  it('lists the newest connection first', () => {
    const data = { 5: open(5), 9: open(9), 7: open(7), 10: open(10) };
    expect(sortedLogs(data).map((m) => m.ref)).toEqual([10, 9, 7, 5]);
  });

  it('draws nothing without rows, and each row from the last message of its connection', () => {
    expect(render(<TableList data={{}} />).container.innerHTML).toBe('');
    const { container } = render(<TableList data={{ 5: end(5, true), 9: open(9, 'api.test', true), 7: end(7, false) }} />);
    const cells = [...container.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent));
    expect(cells).toEqual([
      ['api.test', '3000', '', '', 'Open', 'Yes', '', ''],
      ['localhost', '3000', '', '-1', 'Failure', 'No', '10', '20'],
      ['localhost', '3000', '127.0.0.1', '4', 'Success', 'No', '10', '20'],
    ]);
    expect([...container.querySelectorAll('th')].map((th) => th.textContent)).toEqual([
      'Host', 'Port', 'Remote IP', 'Connect Time', 'Status', 'Proxy', 'Upload Bytes', 'Download Bytes',
    ]);
  });
});
