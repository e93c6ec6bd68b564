import { type PayloadAction, createSlice } from '@reduxjs/toolkit';
import { clientAnswers, meApi } from '../api';
import { NETWORK_LOGS_IDLE_TIMEOUT, TEXTS } from '../constants';
import { clientStopped } from './ui';
import type { AppThunk, Failure, MeState, NetworkLogMessage, TestRunningStatus } from './types';

export const initialMe: MeState = {
  networkLogs: { isFetching: false, data: {}, testRunningStatus: 'Idle', error: null },
};

const meSlice = createSlice({
  name: 'me',
  initialState: initialMe,
  reducers: {
    networkLogsOpened(state) {
      state.networkLogs = { isFetching: true, error: null, data: {}, testRunningStatus: 'Idle' };
    },
    // The last message of a tunnelled connection replaces its row.
    networkLogReceived(state, { payload }: PayloadAction<NetworkLogMessage>) {
      const { networkLogs } = state;
      networkLogs.isFetching = false;
      networkLogs.error = null;
      networkLogs.testRunningStatus = 'Active';
      networkLogs.data[String(payload.ref)] = payload;
    },
    networkLogsStatusSet(state, action: PayloadAction<TestRunningStatus>) {
      state.networkLogs.testRunningStatus = action.payload;
    },
    networkLogsClosed(state, action: PayloadAction<Failure>) {
      state.networkLogs = { isFetching: false, data: {}, error: action.payload, testRunningStatus: 'Idle' };
    },
  },
});

export const { networkLogsOpened, networkLogReceived, networkLogsStatusSet, networkLogsClosed } = meSlice.actions;

// A message is taken when it is a JSON record; the table draws what it has.
const isRecord = (v: unknown): v is NetworkLogMessage => v !== null && typeof v === 'object';

// Opens the network-log socket: each message replaces the row of its ref and
// marks the tunnel active; 10 s without one marks it idle again. The socket
// itself stays out of the store.
export const getNetworkLogs =
  (token: string | null | undefined): AppThunk<WebSocket> =>
  (dispatch) => {
    dispatch(networkLogsOpened());
    const socket = meApi.fetchNetworkLogs(token);
    let idle: ReturnType<typeof setInterval> | undefined;
    socket.onmessage = (event: MessageEvent) => {
      let message: unknown;
      try {
        message = JSON.parse(String(event.data));
      } catch {
        return;
      }
      if (!isRecord(message)) return;
      clearInterval(idle);
      dispatch(networkLogReceived(message));
      idle = setInterval(() => dispatch(networkLogsStatusSet('Idle')), NETWORK_LOGS_IDLE_TIMEOUT);
    };
    socket.onclose = async (event: CloseEvent) => {
      // A closed socket gets no more messages: its idle timer has nothing to watch.
      clearInterval(idle);
      // The client may have stopped (Ctrl-C, Kill): then nothing answers at all.
      if (!(await clientAnswers())) {
        dispatch(clientStopped());
        dispatch(networkLogsClosed({ message: TEXTS.logStopped, unreachable: true }));
        return;
      }
      dispatch(networkLogsClosed({ message: `Something went wrong while connecting to socket server. Code: ${event.code}` }));
    };
    return socket;
  };

export default meSlice.reducer;
