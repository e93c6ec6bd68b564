import * as T from '../actions/types';
import type { Action, Failure, MeState, NetworkLogMessage } from '../store/types';

export const initialMe: MeState = {
  networkLogs: { isFetching: false, data: {}, testRunningStatus: 'Idle', error: null },
};

export default function me(state: MeState = initialMe, action: Action): MeState {
  switch (action.type) {
    case T.GET_NETWORK_LOGS_INIT:
      return { networkLogs: { isFetching: true, error: null, data: {}, testRunningStatus: 'Idle' } };
    case T.GET_NETWORK_LOGS_SUCCESS: {
      const message = action.data as NetworkLogMessage;
      return {
        networkLogs: {
          isFetching: false,
          error: null,
          testRunningStatus: 'Active',
          data: { ...state.networkLogs.data, [String(message.ref)]: message },
        },
      };
    }
    case T.NETWORK_LOGS_STATUS_SET:
      return { networkLogs: { ...state.networkLogs, testRunningStatus: action.data as 'Active' | 'Idle' } };
    case T.GET_NETWORK_LOGS_ERROR:
      return {
        networkLogs: { isFetching: false, data: {}, error: action.error as Failure, testRunningStatus: 'Idle' },
      };
    default:
      return state;
  }
}
