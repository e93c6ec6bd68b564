import { meApi } from '../api';
import { NETWORK_LOGS_IDLE_TIMEOUT } from '../constants';
import type { Dispatch } from '../store/types-dispatch';
import * as T from './types';

// Opens the network-log socket: each message replaces the row of its ref and
// marks the tunnel active; 10 s without one marks it idle again.
export const getNetworkLogs = (token: string | null | undefined) => (dispatch: Dispatch) => {
  dispatch({ type: T.GET_NETWORK_LOGS_INIT });
  const socket = meApi.fetchNetworkLogs(token);
  let idle: ReturnType<typeof setInterval> | undefined;
  socket.onmessage = (event: MessageEvent) => {
    let message: unknown;
    try {
      message = JSON.parse(String(event.data));
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object') return;
    clearInterval(idle);
    dispatch({ type: T.GET_NETWORK_LOGS_SUCCESS, data: message });
    idle = setInterval(() => dispatch({ type: T.NETWORK_LOGS_STATUS_SET, data: 'Idle' }), NETWORK_LOGS_IDLE_TIMEOUT);
  };
  socket.onclose = (event: CloseEvent) => {
    // A closed socket gets no more messages: its idle timer has nothing to watch.
    clearInterval(idle);
    dispatch({
      type: T.GET_NETWORK_LOGS_ERROR,
      error: { message: `Something went wrong while connecting to socket server. Code: ${event.code}` },
    });
  };
  return socket;
};
