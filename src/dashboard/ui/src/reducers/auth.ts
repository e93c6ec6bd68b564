import * as T from '../actions/types';
import { KAVREL_BINARY_CONNECTION_STATE as STATE } from '../constants';
import type { Action, AuthState, ConnectionState, Failure } from '../store/types';

export const initialAuth: AuthState = {
  status: { isFetching: true, data: null, error: null },
  connect: { isRequesting: false, data: STATE.disconnected, error: null },
};

const requesting = { isRequesting: true, data: null, error: null };
const done = (data: number) => ({ isRequesting: false, data, error: null });

export default function auth(state: AuthState = initialAuth, action: Action): AuthState {
  switch (action.type) {
    case T.AUTH_STATUS_FETCHING:
      return { ...state, status: { ...state.status, isFetching: true } };
    case T.AUTH_STATUS_SUCCESS: {
      const data = action.data as ConnectionState;
      return {
        status: { ...state.status, isFetching: false, data },
        connect: { ...state.connect, data: data?.status === true ? STATE.connected : STATE.disconnected },
      };
    }
    case T.AUTH_STATUS_ERROR:
      return { ...state, status: { ...state.status, isFetching: false, error: action.error as Failure } };
    case T.AUTH_CONNECTION_REQUESTING:
    case T.AUTH_DISCONNECT_REQUESTING:
    case T.AUTH_RECONNECT_REQUESTING:
    case T.AUTH_KILL_REQUESTING:
      return { ...state, connect: requesting };
    case T.AUTH_CONNECTION_SUCCESS:
    case T.AUTH_RECONNECT_SUCCESS:
      return { ...state, connect: done(STATE.connected) };
    case T.AUTH_DISCONNECT_SUCCESS:
      return { ...state, connect: done(STATE.disconnected) };
    case T.AUTH_KILL_SUCCESS:
      return { ...state, connect: done(STATE.killed) };
    case T.AUTH_CONNECTION_ERROR:
    case T.AUTH_DISCONNECT_ERROR:
    case T.AUTH_RECONNECT_ERROR:
    case T.AUTH_KILL_ERROR:
      return { ...state, connect: { isRequesting: false, data: null, error: action.error as Failure } };
    default:
      return state;
  }
}
