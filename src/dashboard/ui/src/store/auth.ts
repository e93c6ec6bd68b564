import { createSlice, isFulfilled, isPending, isRejected } from '@reduxjs/toolkit';
import { authApi } from '../api';
import { KAVREL_BINARY_CONNECTION_STATE as STATE } from '../constants';
import { failureOf, serverRequest } from './request';
import type { AuthState, BinaryConnectionState } from './types';

export const initialAuth: AuthState = {
  status: { isFetching: true, data: null, error: null },
  connect: { isRequesting: false, data: STATE.disconnected, error: null },
};

export const getAuthStatus = serverRequest('auth/status', () => authApi.fetchConnectionStatus());

// A request that changes the connection: once it succeeds, the connection is
// in the given state.
const connectionRequest = <Arg = void>(typePrefix: string, run: (arg: Arg) => Promise<unknown>, outcome: BinaryConnectionState) =>
  serverRequest(typePrefix, async (arg: Arg): Promise<BinaryConnectionState> => {
    await run(arg);
    return outcome;
  });

export const requestAuthConnection = connectionRequest(
  'auth/connect',
  (accessKey: string) => authApi.postConnectionRequest(accessKey),
  STATE.connected,
);
export const disconnectConnection = connectionRequest('auth/disconnect', () => authApi.disconnectConnection(), STATE.disconnected);
export const reconnectConnection = connectionRequest('auth/reconnect', () => authApi.reconnectConnection(), STATE.connected);
export const killConnection = connectionRequest('auth/kill', () => authApi.killConnection(), STATE.killed);

const connectionRequests = [requestAuthConnection, disconnectConnection, reconnectConnection, killConnection] as const;
export const connectionRequestFailed = isRejected(...connectionRequests);

const authSlice = createSlice({
  name: 'auth',
  initialState: initialAuth,
  reducers: {},
  extraReducers: (builder) => {
    builder
      .addCase(getAuthStatus.pending, (state) => {
        state.status.isFetching = true;
      })
      .addCase(getAuthStatus.fulfilled, (state, { payload }) => {
        state.status.isFetching = false;
        state.status.data = payload;
        state.status.error = null;
        // The client's own word on the connection replaces what an earlier
        // request left, unless one runs now.
        if (!state.connect.isRequesting) {
          state.connect = { isRequesting: false, data: payload?.status === true ? STATE.connected : STATE.disconnected, error: null };
        }
      })
      .addCase(getAuthStatus.rejected, (state, action) => {
        state.status.isFetching = false;
        state.status.error = failureOf(action);
      })
      .addMatcher(isPending(...connectionRequests), (state) => {
        state.connect = { isRequesting: true, data: null, error: null };
      })
      .addMatcher(isFulfilled(...connectionRequests), (state, { payload }) => {
        state.connect = { isRequesting: false, data: payload, error: null };
      })
      .addMatcher(connectionRequestFailed, (state, action) => {
        state.connect = { isRequesting: false, data: null, error: failureOf(action) };
      });
  },
});

export default authSlice.reducer;
